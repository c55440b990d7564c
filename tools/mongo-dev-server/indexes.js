'use strict';
// Index definitions and the keys they hold. The keys are generated as MongoDB generates them,
// so that a duplicate is found exactly where MongoDB would find one: every element of an
// indexed array is a key (no two documents may share one), a missing field is the key null
// unless the index is sparse or partial, an empty array is the key undefined, and numbers equal
// across types are one key. A single-field index also keeps its keys in BSON order (a sorted
// array, searched by bisection), so that ranges and ordered reads walk only the keys they need.

const { MongoError, codes, unsupported } = require('./errors');
const {
  MISSING, EMPTY_ARRAY_KEY, isDoc, asNumber, truthy, valueKey, display, clone, compare,
} = require('./values');
const { split, reach } = require('./paths');
const { compileFilter } = require('./query');
const { encode } = require('./bsonio');

const kIgnoredOptions = new Set(['background', 'ns']);
const kRefusedOptions = new Set(['expireAfterSeconds', 'collation', 'weights', 'default_language',
  'language_override', 'textIndexVersion', '2dsphereIndexVersion', 'bits', 'min', 'max',
  'bucketSize', 'storageEngine', 'wildcardProjection', 'hidden', 'dropDups']);

const badSpec = (msg) => new MongoError(67, msg);

function defaultName(key) {
  return [...key].map(([k, v]) => `${k}_${asNumber(v)}`).join('_');
}

// Partial filters may only use what every MongoDB from 6.0 on accepts in them.
function checkPartialFilter(filter, top = true) {
  for (const [k, v] of filter) {
    if (k === '$and' && top) {
      if (!Array.isArray(v)) throw badSpec('$and must be an array');
      for (const sub of v) checkPartialFilter(sub, false);
      continue;
    }
    if (k.startsWith('$')) throw badSpec(`Expression not supported in partial index: ${k}`);
    if (isDoc(v) && v.size > 0 && v.keys().next().value.startsWith('$')) {
      for (const [op, arg] of v) {
        if (op === '$exists' && !truthy(arg)) throw badSpec(`Expression not supported in partial index: ${k} $exists: false`);
        if (!['$eq', '$exists', '$gt', '$gte', '$lt', '$lte', '$type'].includes(op)) {
          throw badSpec(`Expression not supported in partial index: ${k} ${op}`);
        }
      }
    }
  }
}

class Index {
  // `def` is the createIndexes index definition (a Map), already checked by `parseSpec`.
  constructor(def) {
    this.def = def;
    this.name = def.get('name');
    this.key = def.get('key');
    this.fields = [...this.key.keys()].map(split);
    this.fieldNames = [...this.key.keys()];
    this.unique = this.name === '_id_' || truthy(def.get('unique'));
    this.sparse = truthy(def.get('sparse'));
    const partial = def.get('partialFilterExpression');
    this.partial = partial ? compileFilter(partial) : null;
    // key string -> {key, value, rids}: the key's value (a single-field index's) and the Set of
    // record ids holding it.
    this.entries = new Map();
    // A single-field index's entries in the order of their values (ties, which only values that
    // compare equal without being one key make, by key string): what ranges bisect.
    this.order = this.fields.length === 1 ? [] : null;
    // Set once a document gave more than one key or an array key: its order is then no longer
    // the sort order of the documents, and a range on it only bounds each key alone. Never
    // cleared, as MongoDB keeps an index multikey.
    this.multikey = false;
  }

  // The record ids holding the key string (undefined: none).
  holders(key) {
    const e = this.entries.get(key);
    return e ? e.rids : undefined;
  }

  // `building`: the order is made once all keys are in (sortOrder), not key by key.
  add(k, rid, building = false) {
    let e = this.entries.get(k.key);
    if (!e) {
      e = { key: k.key, value: k.values[0], rids: new Set() };
      this.entries.set(k.key, e);
      if (this.order && !building) {
        const last = this.order[this.order.length - 1];
        if (!last || orderOf(last, e) < 0) this.order.push(e);
        else this.order.splice(this.position(e), 0, e);
      }
    }
    e.rids.add(rid);
  }

  sortOrder() {
    if (this.order) this.order = [...this.entries.values()].sort(orderOf);
  }

  remove(k, rid) {
    const e = this.entries.get(k.key);
    if (!e) return;
    e.rids.delete(rid);
    if (e.rids.size > 0) return;
    this.entries.delete(k.key);
    if (this.order) {
      let i = this.position(e);
      while (this.order[i] !== e) i++;
      this.order.splice(i, 1);
    }
  }

  orderOf(a, b) {
    return orderOf(a, b);
  }

  // The first position of `order` whose entry does not sort before `e`.
  position(e) {
    let lo = 0;
    let hi = this.order.length;
    while (lo < hi) {
      const mid = (lo + hi) >>> 1;
      if (orderOf(this.order[mid], e) < 0) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }

  // The first position of `order` whose value compares above `value` (`strict`) or at least
  // equal to it; `pick` maps an entry to what is compared (its value, or its type bracket).
  bound(value, strict, pick = (e) => compare(e.value, value)) {
    let lo = 0;
    let hi = this.order.length;
    while (lo < hi) {
      const mid = (lo + hi) >>> 1;
      const c = pick(this.order[mid]);
      if (c < 0 || (strict && c === 0)) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }

  // The listIndexes form.
  describe() {
    const out = new Map([['v', 2], ['key', clone(this.key)], ['name', this.name]]);
    for (const [k, v] of this.def) {
      if (k === 'v' || k === 'key' || k === 'name' || kIgnoredOptions.has(k)) continue;
      out.set(k, clone(v));
    }
    return out;
  }

  // Returns [{key, values}] for a document (empty when the index leaves it out).
  keysFor(doc) {
    if (this.partial && !this.partial(doc)) return [];
    const perField = [];
    let multiField = null;
    let allMissing = true;
    for (let i = 0; i < this.fields.length; i++) {
      const reached = reach(doc, this.fields[i]);
      const vals = [];
      let multi = reached.length > 1;
      for (const v of reached) {
        if (v === MISSING) { vals.push(null); continue; }
        allMissing = false;
        if (Array.isArray(v)) {
          multi = true;
          if (v.length === 0) vals.push(EMPTY_ARRAY_KEY);
          else vals.push(...v);
        } else vals.push(v);
      }
      if (multi) {
        this.multikey = true;
        if (multiField !== null) {
          throw new MongoError(codes.CannotIndexParallelArrays, `cannot index parallel arrays [${this.fieldNames[i]}] [${this.fieldNames[multiField]}]`);
        }
        multiField = i;
      }
      perField.push(vals);
    }
    if (this.sparse && allMissing) return [];
    let combos = [[]];
    for (const vals of perField) combos = combos.flatMap((c) => vals.map((v) => [...c, v]));
    const seen = new Map();
    for (const values of combos) {
      const key = values.map(valueKey).join('\u0001');
      if (!seen.has(key)) seen.set(key, { key, values });
    }
    return [...seen.values()];
  }

  duplicateError(ns, values) {
    const shown = this.fieldNames.map((f, i) => `${f}: ${display(values[i])}`).join(', ');
    const keyValue = new Map();
    this.fieldNames.forEach((f, i) => keyValue.set(f, values[i] === EMPTY_ARRAY_KEY ? null : values[i]));
    return new MongoError(codes.DuplicateKey,
      `E11000 duplicate key error collection: ${ns} index: ${this.name} dup key: { ${shown} }`,
      { keyPattern: clone(this.key), keyValue });
  }
}

function orderOf(a, b) {
  const c = compare(a.value, b.value);
  if (c) return c;
  return a.key < b.key ? -1 : a.key > b.key ? 1 : 0;
}

// Checks a createIndexes index definition and returns it normalised (name filled in).
function parseSpec(raw) {
  if (!isDoc(raw)) throw new MongoError(codes.TypeMismatch, 'index definition must be an object');
  const key = raw.get('key');
  if (!isDoc(key) || key.size === 0) throw new MongoError(codes.CannotCreateIndex, "The 'key' field of an index definition must be a non-empty object");
  for (const [k, v] of key) {
    if (typeof v === 'string') throw unsupported(`index type '${v}' (field '${k}')`);
    const n = asNumber(v);
    if (n === undefined || n === 0 || Number.isNaN(n)) throw new MongoError(codes.CannotCreateIndex, `Values in the index key pattern can contain only non-zero numbers; found ${k}: ${display(v)}`);
    if (k === '' || split(k).includes('') || k.startsWith('$')) throw new MongoError(codes.CannotCreateIndex, `Index key contains an illegal field name: '${k}'`);
  }
  const def = new Map();
  const v = raw.has('v') ? asNumber(raw.get('v')) : 2;
  if (v !== 1 && v !== 2) throw new MongoError(codes.CannotCreateIndex, `index version ${v} is not supported`);
  def.set('v', 2);
  const normKey = new Map();
  for (const [k, x] of key) normKey.set(k, asNumber(x) > 0 ? 1 : -1);
  def.set('key', key);
  let name = raw.get('name');
  if (name === undefined) name = defaultName(normKey);
  if (typeof name !== 'string' || name === '') throw new MongoError(codes.CannotCreateIndex, 'index name must be a non-empty string');
  def.set('name', name);
  for (const [k, x] of raw) {
    if (k === 'key' || k === 'name' || k === 'v') continue;
    if (kIgnoredOptions.has(k)) continue;
    if (kRefusedOptions.has(k)) throw unsupported(`index option '${k}'`);
    if (k === 'unique' || k === 'sparse') {
      if (truthy(x)) def.set(k, true);
      continue;
    }
    if (k === 'partialFilterExpression') {
      if (!isDoc(x)) throw new MongoError(codes.TypeMismatch, 'partialFilterExpression must be an object');
      checkPartialFilter(x);
      compileFilter(x);
      def.set(k, x);
      continue;
    }
    throw new MongoError(197, `The field '${k}' is not valid for an index definition. Definition: ${display(raw)}`);
  }
  const isIdKey = normKey.size === 1 && normKey.has('_id');
  if (isIdKey && name === '_id_' && (def.has('unique') || def.has('sparse') || def.has('partialFilterExpression'))) {
    throw new MongoError(197, `The field '${[...def.keys()][3]}' is not valid for an _id index definition. Definition: ${display(raw)}`);
  }
  if (name === '_id_' && !isIdKey) {
    throw new MongoError(codes.BadValue, `The index name '_id_' is reserved for the _id index, which must have key pattern {_id: 1}, found key: ${display(key)}`);
  }
  return def;
}

// True when two index definitions describe the same index (key directions and options).
function sameKey(a, b) {
  const ka = [...a.get('key')];
  const kb = [...b.get('key')];
  return ka.length === kb.length && ka.every(([k, v], i) => kb[i][0] === k && Math.sign(asNumber(v)) === Math.sign(asNumber(kb[i][1])));
}

function sameOptions(a, b) {
  const opt = (s) => {
    const m = new Map();
    for (const k of ['unique', 'sparse', 'partialFilterExpression']) if (s.has(k)) m.set(k, s.get(k));
    return encode(m).toString('hex');
  };
  return opt(a) === opt(b);
}


module.exports = { Index, parseSpec, sameKey, sameOptions };
