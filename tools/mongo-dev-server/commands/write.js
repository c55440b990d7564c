'use strict';
// insert, update, delete and findAndModify. Each statement of a batch succeeds or fails on its
// own; failures are reported per statement in writeErrors, and an ordered batch stops at the
// first one, as MongoDB does.

const { ObjectId } = require('bson');
const { MongoError, codes, unsupported } = require('../errors');
const { isDoc, asNumber, truthy, clone, display } = require('../values');
const { compileFilter } = require('../query');
const { compileUpdate, applyUpdate } = require('../update');
const { compileProjection } = require('../projection');
const { sortDocs, parseSort } = require('../sort');
const { encode } = require('../bsonio');
const args = require('./args');

function writeError(index, e) {
  if (!(e instanceof MongoError)) e = new MongoError(codes.InternalError, `internal error: ${e && e.message}`);
  const out = new Map([['index', index], ['code', e.code], ['errmsg', e.message]]);
  if (e.extra) for (const [k, v] of Object.entries(e.extra)) out.set(k, v);
  return out;
}

// Matching [recordId, document] pairs in natural order.
function matchingRecords(c, filter) {
  if (!c) return [];
  const pred = compileFilter(filter);
  const out = [];
  for (const entry of c.candidates(filter)) if (pred(entry[1])) out.push(entry);
  return out;
}

function withId(doc) {
  if (doc.has('_id') && doc.keys().next().value === '_id') return doc;
  const out = new Map([['_id', doc.has('_id') ? doc.get('_id') : new ObjectId()]]);
  for (const [k, v] of doc) if (k !== '_id') out.set(k, v);
  return out;
}

function statementFields(cmd, list, stmt, allowed, refused) {
  for (const k of stmt.keys()) {
    if (allowed.includes(k)) continue;
    if (refused.includes(k)) throw unsupported(`option '${k}' of ${cmd} statements`);
    throw new MongoError(codes.Location40415, `BSON field '${cmd}.${list}.${k}' is an unknown field.`);
  }
}

function batch(cmd, body, field) {
  const list = args.array(cmd, body, field);
  if (list === undefined) throw new MongoError(codes.FailedToParse, `BSON field '${cmd}.${field}' is missing but a required field`);
  if (list.length === 0) throw new MongoError(codes.InvalidLength, 'Write batch sizes must be between 1 and 100000. Got 0 operations.');
  if (list.length > 100000) throw new MongoError(codes.InvalidLength, `Write batch sizes must be between 1 and 100000. Got ${list.length} operations.`);
  return list;
}

function insert(ctx, db, body) {
  args.checkFields('insert', body, ['documents', 'ordered', 'bypassDocumentValidation']);
  const name = args.collectionName('insert', body, db);
  const docs = batch('insert', body, 'documents');
  const ordered = body.has('ordered') ? args.bool('insert', body, 'ordered') : true;
  const c = ctx.catalog.getOrCreate(db, name);
  let n = 0;
  const errors = [];
  for (let i = 0; i < docs.length; i++) {
    try {
      if (!isDoc(docs[i])) throw args.wrongType('insert', 'documents', docs[i], 'object');
      c.insert(withId(docs[i]));
      n++;
    } catch (e) {
      errors.push(writeError(i, e));
      if (ordered) break;
    }
  }
  const reply = new Map([['n', n]]);
  if (errors.length) reply.set('writeErrors', errors);
  return reply;
}

const changed = (a, b) => !encode(a).equals(encode(b));

function update(ctx, db, body) {
  args.checkFields('update', body, ['updates', 'ordered', 'bypassDocumentValidation']);
  const name = args.collectionName('update', body, db);
  const stmts = batch('update', body, 'updates');
  const ordered = body.has('ordered') ? args.bool('update', body, 'ordered') : true;
  let n = 0;
  let nModified = 0;
  const upserted = [];
  const errors = [];
  for (let i = 0; i < stmts.length; i++) {
    try {
      const s = stmts[i];
      if (!isDoc(s)) throw args.wrongType('update', 'updates', s, 'object');
      statementFields('update', 'updates', s, ['q', 'u', 'upsert', 'multi'], ['arrayFilters', 'collation', 'hint', 'c', 'sort']);
      const q = s.get('q');
      if (!isDoc(q)) throw new MongoError(codes.FailedToParse, "BSON field 'update.updates.q' is missing but a required field");
      if (!s.has('u')) throw new MongoError(codes.FailedToParse, "BSON field 'update.updates.u' is missing but a required field");
      const compiled = compileUpdate(s.get('u'));
      const multi = truthy(s.get('multi'));
      if (multi && compiled.replacement) throw new MongoError(codes.FailedToParse, 'multi update is not supported for replacement-style update');
      const c = ctx.catalog.get(db, name);
      let targets = matchingRecords(c, q);
      if (!multi) targets = targets.slice(0, 1);
      const now = Date.now();
      if (targets.length === 0 && truthy(s.get('upsert'))) {
        const doc = applyUpdate(compiled, null, q, now);
        ctx.catalog.getOrCreate(db, name).insert(doc);
        n++;
        upserted.push(new Map([['index', i], ['_id', clone(doc.get('_id'))]]));
        continue;
      }
      for (const [rid, doc] of targets) {
        const next = applyUpdate(compiled, doc, q, now);
        n++;
        if (changed(doc, next)) {
          c.replace(rid, next);
          nModified++;
        }
      }
    } catch (e) {
      errors.push(writeError(i, e));
      if (ordered) break;
    }
  }
  const reply = new Map([['n', n], ['nModified', nModified]]);
  if (upserted.length) reply.set('upserted', upserted);
  if (errors.length) reply.set('writeErrors', errors);
  return reply;
}

function del(ctx, db, body) {
  args.checkFields('delete', body, ['deletes', 'ordered']);
  const name = args.collectionName('delete', body, db);
  const stmts = batch('delete', body, 'deletes');
  const ordered = body.has('ordered') ? args.bool('delete', body, 'ordered') : true;
  let n = 0;
  const errors = [];
  for (let i = 0; i < stmts.length; i++) {
    try {
      const s = stmts[i];
      if (!isDoc(s)) throw args.wrongType('delete', 'deletes', s, 'object');
      statementFields('delete', 'deletes', s, ['q', 'limit'], ['collation', 'hint']);
      const q = s.get('q');
      if (!isDoc(q)) throw new MongoError(codes.FailedToParse, "BSON field 'delete.deletes.q' is missing but a required field");
      const limit = asNumber(s.get('limit'));
      if (limit !== 0 && limit !== 1) throw new MongoError(codes.FailedToParse, `The limit field in delete objects must be 0 or 1. Got ${display(s.get('limit'))}`);
      const c = ctx.catalog.get(db, name);
      let targets = matchingRecords(c, q);
      if (limit === 1) targets = targets.slice(0, 1);
      for (const [rid] of targets) {
        c.remove(rid);
        n++;
      }
    } catch (e) {
      errors.push(writeError(i, e));
      if (ordered) break;
    }
  }
  const reply = new Map([['n', n]]);
  if (errors.length) reply.set('writeErrors', errors);
  return reply;
}

function findAndModify(ctx, db, body, conn, cmd = 'findAndModify') {
  args.checkFields(cmd, body, ['query', 'sort', 'remove', 'update', 'new', 'fields', 'upsert', 'bypassDocumentValidation'], ['arrayFilters']);
  const name = args.collectionName(cmd, body, db);
  const query = args.doc(cmd, body, 'query') || new Map();
  const sort = parseSort(args.doc(cmd, body, 'sort'));
  const project = compileProjection(args.doc(cmd, body, 'fields'));
  const remove = args.bool(cmd, body, 'remove') || false;
  const returnNew = args.bool(cmd, body, 'new') || false;
  const upsert = args.bool(cmd, body, 'upsert') || false;
  const hasUpdate = body.has('update');
  if (remove && hasUpdate) throw new MongoError(codes.FailedToParse, 'Cannot specify both an update and remove=true');
  if (!remove && !hasUpdate) throw new MongoError(codes.FailedToParse, 'Either an update or remove=true must be specified');
  if (remove && upsert) throw new MongoError(codes.FailedToParse, 'Cannot specify both upsert=true and remove=true');
  if (remove && returnNew) throw new MongoError(codes.FailedToParse, "Cannot specify both new=true and remove=true; 'remove' always returns the deleted document");
  const compiled = hasUpdate ? compileUpdate(body.get('update')) : null;
  const c = ctx.catalog.get(db, name);
  const records = matchingRecords(c, query);
  let target;
  if (records.length) {
    const byDoc = new Map(records.map(([rid, d]) => [d, rid]));
    const first = sortDocs(records.map(([, d]) => d), sort)[0];
    target = [byDoc.get(first), first];
  }
  const lastError = new Map();
  let value = null;
  if (remove) {
    if (target) {
      c.remove(target[0]);
      value = project(target[1]);
    }
    lastError.set('n', target ? 1 : 0);
  } else if (target) {
    const [rid, doc] = target;
    const next = applyUpdate(compiled, doc, query, Date.now());
    if (changed(doc, next)) c.replace(rid, next);
    value = project(returnNew ? next : doc);
    lastError.set('n', 1).set('updatedExisting', true);
  } else if (upsert) {
    const doc = applyUpdate(compiled, null, query, Date.now());
    ctx.catalog.getOrCreate(db, name).insert(doc);
    if (returnNew) value = project(doc);
    lastError.set('n', 1).set('updatedExisting', false).set('upserted', clone(doc.get('_id')));
  } else {
    lastError.set('n', 0).set('updatedExisting', false);
  }
  return new Map([['lastErrorObject', lastError], ['value', value]]);
}

module.exports = {
  commands: {
    insert: { run: insert },
    update: { run: update },
    delete: { run: del },
    findAndModify: { run: findAndModify },
    findandmodify: { run: (ctx, db, body, conn) => findAndModify(ctx, db, body, conn, 'findandmodify') },
  },
  matchingRecords,
};
