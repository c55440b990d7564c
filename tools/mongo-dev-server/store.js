'use strict';
// Databases, collections and their documents, all in memory, with the unique-index bookkeeping
// every write goes through. Writes either apply whole or not at all (per document).

const fs = require('fs');
const { MongoError, codes } = require('./errors');
const { isDoc, typeNumber, display } = require('./values');
const { Index, parseSpec } = require('./indexes');
const { conjuncts, disjunctions, fieldBound, walk } = require('./plan');
const { encode, encodedSize, decode } = require('./bsonio');

const kMaxDocumentSize = 16 * 1024 * 1024;

// What the reads of this process have looked at, for tests of their cost: documents handed to
// a filter, and index entries walked.
const counters = { docsExamined: 0, keysExamined: 0 };

// The same counts for the reads of one collection; what they add is added to the process's
// counts too.
function collectionCounters() {
  const own = { docsExamined: 0, keysExamined: 0 };
  const tee = {};
  for (const key of Object.keys(own)) {
    Object.defineProperty(tee, key, {
      enumerable: true,
      get: () => own[key],
      set: (v) => {
        counters[key] += v - own[key];
        own[key] = v;
      },
    });
  }
  return tee;
}

function checkCollectionName(db, name) {
  if (typeof name !== 'string' || name === '' || name.includes('\0') || name.startsWith('.') || name.includes('$')) {
    throw new MongoError(codes.InvalidNamespace, `Invalid namespace specified '${db}.${typeof name === 'string' ? name : ''}'`);
  }
}

function checkDatabaseName(db) {
  if (typeof db !== 'string' || db === '' || /[/\\. "$\0]/.test(db) || db.length >= 64) {
    throw new MongoError(codes.InvalidNamespace, `Invalid database name: '${db}'`);
  }
}

// Documents and arrays nested in one stored document, the document itself counted.
const kMaxStoredDepth = 100;

// What MongoDB refuses to store: $-prefixed field names, nesting past 100 levels, an array or
// regex _id, oversize.
function checkStorable(doc) {
  const walk = (v, depth) => {
    if ((isDoc(v) || Array.isArray(v)) && depth > kMaxStoredDepth) {
      throw new MongoError(codes.Overflow, `cannot insert document because it exceeds ${kMaxStoredDepth} levels of nesting`);
    }
    if (isDoc(v)) {
      for (const [k, x] of v) {
        if (k.startsWith('$')) {
          throw new MongoError(codes.DollarPrefixedFieldName, `The dollar ($) prefixed field '${k}' in '${k}' is not valid for storage.`);
        }
        walk(x, depth + 1);
      }
    } else if (Array.isArray(v)) v.forEach((x) => walk(x, depth + 1));
    else if (v instanceof Date && Number.isNaN(v.getTime())) {
      throw new MongoError(codes.BadValue, 'date value out of the range the development server can hold');
    }
  };
  walk(doc, 1);
  if (doc.has('_id')) {
    const t = typeNumber(doc.get('_id'));
    if (t === 4) throw new MongoError(codes.InvalidIdField, "The '_id' value cannot be of type array");
    if (t === 11) throw new MongoError(codes.InvalidIdField, "can't use a regex for _id");
  }
  const size = encodedSize(doc);
  if (size > kMaxDocumentSize) {
    throw new MongoError(codes.BSONObjectTooLarge, `object to insert too large. size in bytes: ${size}, max size: ${kMaxDocumentSize}`);
  }
}

class Collection {
  constructor(db, name) {
    this.db = db;
    this.name = name;
    this.ns = `${db}.${name}`;
    // record id -> document, in insertion (natural) order.
    this.docs = new Map();
    this.nextRecord = 1;
    this.indexes = new Map();
    this.counters = collectionCounters();
    this.addIndex(parseSpec(new Map([['key', new Map([['_id', 1]])], ['name', '_id_']])));
  }

  // Throws the duplicate-key error for the first index where `doc` collides with a document
  // other than `self`; returns the per-index keys to record.
  keysChecked(doc, self) {
    const all = [];
    for (const index of this.indexes.values()) {
      const keys = index.keysFor(doc);
      if (index.unique) {
        for (const k of keys) {
          const holders = index.holders(k.key);
          if (holders && [...holders].some((r) => r !== self)) throw index.duplicateError(this.ns, k.values);
        }
      }
      all.push([index, keys]);
    }
    return all;
  }

  record(rid, keyed) {
    for (const [index, keys] of keyed) for (const k of keys) index.add(k, rid);
  }

  forget(rid, doc) {
    for (const index of this.indexes.values()) for (const k of index.keysFor(doc)) index.remove(k, rid);
  }

  insert(doc) {
    checkStorable(doc);
    const keyed = this.keysChecked(doc, null);
    const rid = this.nextRecord++;
    this.docs.set(rid, doc);
    this.record(rid, keyed);
    return rid;
  }

  replace(rid, doc) {
    checkStorable(doc);
    const old = this.docs.get(rid);
    const keyed = this.keysChecked(doc, rid);
    this.forget(rid, old);
    this.docs.set(rid, doc);
    this.record(rid, keyed);
  }

  remove(rid) {
    const old = this.docs.get(rid);
    if (!old) return;
    this.forget(rid, old);
    this.docs.delete(rid);
  }

  // The single-field indexes a query may read, each with the bound the filter puts on its
  // field (undefined: none). A partial index leaves out documents that may match; a sparse
  // one those without the field, which only a bound excludes anyway.
  bounded(filter) {
    const conds = conjuncts(filter);
    const out = [];
    for (const index of this.indexes.values()) {
      if (index.partial || !index.order) continue;
      const bound = conds.length ? fieldBound(conds, index.fieldNames[0], index.multikey) : undefined;
      if (bound === undefined && index.sparse) continue;
      out.push({ index, bound });
    }
    return out;
  }

  // The record ids of the entries of `b`, or undefined past `cap`.
  holdersOf(b, cap = Infinity) {
    const rids = new Set();
    for (const e of walk(b.index, b.bound, 1, this.counters)) {
      for (const rid of e.rids) rids.add(rid);
      if (rids.size > cap) return undefined;
    }
    return rids;
  }

  // Of a filter's equality and $in bounds, the record ids of the one naming the fewest
  // (`best`; undefined when none names `cap` or fewer), and its first range bound (`range`).
  pointHolders(filter, cap = Infinity) {
    let best;
    let range;
    for (const b of this.bounded(filter)) {
      if (!b.bound) continue;
      if (!b.bound.points) {
        range = range || b;
        continue;
      }
      const rids = this.holdersOf(b, best ? Math.min(cap, best.size) : cap);
      if (rids && (!best || rids.size < best.size)) best = rids;
    }
    return { best, range };
  }

  // The record ids that an $or's branches can match: the union of what each branch's own
  // bounds name; undefined when a branch bounds no index (it may match any document) or the
  // union names more than `cap`.
  unionOf(branches, cap = Infinity) {
    const rids = new Set();
    for (const branch of branches) {
      const { best, range } = this.pointHolders(branch, cap);
      const named = best || (range && this.holdersOf(range, cap));
      if (!named) return undefined;
      for (const rid of named) rids.add(rid);
      if (rids.size > cap) return undefined;
    }
    return rids;
  }

  // The [record id, document] pairs a filter can match, in natural order: every document, or
  // when the filter bounds the field of a single-field index, only the documents holding keys
  // within that bound (of the equality or $in bounds, and the unions of an $or's branches each
  // bounded so, the one naming the fewest, else the first range). An index keys every element
  // of an array and numbers equal across types as one, so the documents it names are a
  // superset of the matches; the caller still applies the whole filter. Every pair answered is
  // counted in the collection's `counters.docsExamined`.
  candidates(filter) {
    const points = this.pointHolders(filter);
    let { best } = points;
    for (const branches of disjunctions(filter)) {
      const rids = this.unionOf(branches, best ? best.size : Infinity);
      if (rids && (!best || rids.size < best.size)) best = rids;
    }
    if (!best && points.range) best = this.holdersOf(points.range);
    const out = best ? [...best].sort((a, b) => a - b).map((rid) => [rid, this.docs.get(rid)]) : [...this.docs];
    this.counters.docsExamined += out.length;
    return out;
  }

  // The documents a filter can match in the order of a sort on one field, read from that
  // field's single-field index, or undefined when no index gives that order or when an
  // equality or $in on another index, or an $or whose every branch is bounded by one, names
  // few enough documents that sorting them costs less than walking the order: the walk reads
  // about want × N / n documents to find `want` of n matches spread over N, so n below
  // √(want × N) (n below N without a limit) sorts. Ties
  // keep natural order, as a sort does: an index that is not multikey holds each document once,
  // under the key a sort gives it. Documents are yielded as they are read, each counted in
  // `counters.docsExamined`.
  ordered(filter, sortFields, want) {
    if (sortFields.length !== 1) return undefined;
    const path = sortFields[0].parts.join('.');
    const dir = sortFields[0].dir;
    const all = this.bounded(filter);
    const served = all.find((b) => b.index.fieldNames[0] === path && !b.index.multikey);
    if (!served) return undefined;
    if (!(served.bound && served.bound.points)) {
      const cap = want ? Math.sqrt(want * this.docs.size) : this.docs.size;
      for (const b of all) {
        if (b === served || !b.bound || !b.bound.points) continue;
        if (this.holdersOf(b, cap)) return undefined;
      }
      for (const branches of disjunctions(filter)) {
        if (this.unionOf(branches, cap)) return undefined;
      }
    }
    const docs = this.docs;
    const tally = this.counters;
    return (function* read() {
      for (const e of walk(served.index, served.bound, dir, tally)) {
        const rids = e.rids.size === 1 ? e.rids : [...e.rids].sort((a, b) => a - b);
        for (const rid of rids) {
          tally.docsExamined++;
          yield docs.get(rid);
        }
      }
    }());
  }

  // Builds the index over the existing documents; nothing changes if a document collides.
  addIndex(def) {
    const index = new Index(def);
    for (const [rid, doc] of this.docs) {
      for (const k of index.keysFor(doc)) {
        const holders = index.holders(k.key);
        if (index.unique && holders && holders.size > 0) throw index.duplicateError(this.ns, k.values);
        index.add(k, rid, true);
      }
    }
    index.sortOrder();
    this.indexes.set(index.name, index);
    return index;
  }
}

class Catalog {
  constructor() {
    // database name -> Map(collection name -> Collection)
    this.dbs = new Map();
  }

  get(db, name) {
    const colls = this.dbs.get(db);
    return colls ? colls.get(name) : undefined;
  }

  getOrCreate(db, name) {
    checkDatabaseName(db);
    checkCollectionName(db, name);
    let colls = this.dbs.get(db);
    if (!colls) { colls = new Map(); this.dbs.set(db, colls); }
    let c = colls.get(name);
    if (!c) { c = new Collection(db, name); colls.set(name, c); }
    return c;
  }

  drop(db, name) {
    const colls = this.dbs.get(db);
    if (!colls || !colls.delete(name)) return false;
    if (colls.size === 0) this.dbs.delete(db);
    return true;
  }

  dropDatabase(db) {
    return this.dbs.delete(db);
  }

  collections(db) {
    const colls = this.dbs.get(db);
    return colls ? [...colls.values()] : [];
  }

  // The data file is a run of BSON documents: one header per collection (its indexes and
  // document count), then that many documents. It is written beside the target and renamed
  // over it, so an interrupted save leaves the previous file intact.
  save(file) {
    const parts = [encode(new Map([['format', 'vornal-mongo-dev-server'], ['version', 1]]))];
    for (const [db, colls] of this.dbs) {
      for (const c of colls.values()) {
        const indexes = [...c.indexes.values()].filter((i) => i.name !== '_id_').map((i) => i.def);
        parts.push(encode(new Map([['db', db], ['collection', c.name], ['indexes', indexes], ['count', c.docs.size]])));
        for (const doc of c.docs.values()) parts.push(encode(doc));
      }
    }
    // The data holds password hashes and key digests: readable by the owner only. A temporary
    // file left by an earlier run of the same pid is replaced, not reused with its mode.
    const tmp = `${file}.tmp-${process.pid}`;
    fs.rmSync(tmp, { force: true });
    const fd = fs.openSync(tmp, 'wx', 0o600);
    try {
      fs.fchmodSync(fd, 0o600);
      fs.writeFileSync(fd, Buffer.concat(parts));
    } finally {
      fs.closeSync(fd);
    }
    fs.renameSync(tmp, file);
  }

  load(file) {
    const data = fs.readFileSync(file);
    let off = 0;
    const next = () => {
      if (off + 4 > data.length) throw new Error(`truncated data file ${file}`);
      const size = data.readInt32LE(off);
      if (size < 5 || off + size > data.length) throw new Error(`corrupt data file ${file} at byte ${off}`);
      const doc = decode(data, off);
      off += size;
      return doc;
    };
    const header = next();
    if (header.get('format') !== 'vornal-mongo-dev-server') throw new Error(`${file} is not a data file of this server`);
    while (off < data.length) {
      const h = next();
      const c = this.getOrCreate(h.get('db'), h.get('collection'));
      const count = Number(h.get('count'));
      for (let i = 0; i < count; i++) c.insert(next());
      for (const def of h.get('indexes')) c.addIndex(parseSpec(def));
    }
  }
}

module.exports = {
  Catalog, Collection, checkCollectionName, checkDatabaseName, checkStorable, display, counters,
};
