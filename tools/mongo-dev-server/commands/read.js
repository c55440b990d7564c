'use strict';
// find, getMore, killCursors, count and distinct.

const { MongoError, codes } = require('../errors');
const { MISSING, clone, valueKey, typeNumber } = require('../values');
const { compileFilter } = require('../query');
const { compileProjection } = require('../projection');
const { sortDocs, parseSort } = require('../sort');
const { reach, split } = require('../paths');
const args = require('./args');

function matching(ctx, db, coll, filter) {
  const c = ctx.catalog.get(db, coll);
  if (!c) return [];
  const pred = compileFilter(filter);
  const out = [];
  for (const [, doc] of c.candidates(filter)) if (pred(doc)) out.push(doc);
  return out;
}

// The first `want` matches (0: all) in the sort's order when an index gives that order, read
// no further than they need; undefined when none does.
function ordered(ctx, db, coll, filter, sort, want) {
  const c = ctx.catalog.get(db, coll);
  if (!c || sort.length === 0) return undefined;
  const pred = compileFilter(filter);
  const read = c.ordered(filter, sort, want);
  if (!read) return undefined;
  const out = [];
  for (const doc of read) {
    if (!pred(doc)) continue;
    out.push(doc);
    if (want && out.length >= want) break;
  }
  return out;
}

function nonNegative(cmd, field, n) {
  if (n !== undefined && (n < 0 || !Number.isInteger(n))) {
    throw new MongoError(codes.BadValue, `BSON field '${cmd}.${field}' value must be a non-negative integer, but received: ${n}`);
  }
  return n;
}

function find(ctx, db, body) {
  args.checkFields('find', body, ['filter', 'sort', 'projection', 'skip', 'limit', 'batchSize',
    'singleBatch', 'noCursorTimeout', 'allowPartialResults', 'allowDiskUse', 'readOnce'],
  ['returnKey', 'showRecordId', 'tailable', 'awaitData', 'oplogReplay', 'min', 'max', 'max_scan']);
  const coll = args.collectionName('find', body, db);
  const filter = args.doc('find', body, 'filter');
  const sort = parseSort(args.doc('find', body, 'sort'));
  const project = compileProjection(args.doc('find', body, 'projection'));
  const skip = nonNegative('find', 'skip', args.number('find', body, 'skip')) || 0;
  const limit = nonNegative('find', 'limit', args.number('find', body, 'limit')) || 0;
  const batchSize = nonNegative('find', 'batchSize', args.number('find', body, 'batchSize'));
  let docs = ordered(ctx, db, coll, filter, sort, limit ? skip + limit : 0);
  if (!docs) docs = sortDocs(matching(ctx, db, coll, filter), sort);
  docs = docs.slice(skip, limit ? skip + limit : undefined).map(project);
  const cursor = ctx.cursors.first(`${db}.${coll}`, docs, {
    batchSize,
    singleBatch: args.bool('find', body, 'singleBatch'),
    noTimeout: args.bool('find', body, 'noCursorTimeout'),
  });
  return new Map([['cursor', cursor]]);
}

function getMore(ctx, db, body) {
  args.checkFields('getMore', body, ['collection', 'batchSize', 'term', 'lastKnownCommittedOpTime']);
  const id = body.get('getMore');
  if (typeNumber(id) !== 18 && typeNumber(id) !== 16) throw args.wrongType('getMore', 'getMore', id, 'long');
  const coll = args.string('getMore', body, 'collection');
  if (coll === undefined) throw new MongoError(codes.FailedToParse, "BSON field 'getMore.collection' is missing but a required field");
  const batchSize = nonNegative('getMore', 'batchSize', args.number('getMore', body, 'batchSize'));
  return new Map([['cursor', ctx.cursors.more(id, `${db}.${coll}`, batchSize || undefined)]]);
}

function killCursors(ctx, db, body) {
  args.checkFields('killCursors', body, ['cursors']);
  args.collectionName('killCursors', body, db);
  const ids = args.array('killCursors', body, 'cursors') || [];
  const killed = [];
  const notFound = [];
  for (const id of ids) (ctx.cursors.kill(id) ? killed : notFound).push(id);
  return new Map([['cursorsKilled', killed], ['cursorsNotFound', notFound], ['cursorsAlive', []], ['cursorsUnknown', []]]);
}

function count(ctx, db, body) {
  args.checkFields('count', body, ['query', 'limit', 'skip', 'fields']);
  const coll = args.collectionName('count', body, db);
  const n = matching(ctx, db, coll, args.doc('count', body, 'query')).length;
  const skip = nonNegative('count', 'skip', args.number('count', body, 'skip')) || 0;
  const limit = Math.abs(args.number('count', body, 'limit') || 0);
  let result = Math.max(0, n - skip);
  if (limit) result = Math.min(result, limit);
  return new Map([['n', result]]);
}

function distinct(ctx, db, body) {
  args.checkFields('distinct', body, ['key', 'query']);
  const coll = args.collectionName('distinct', body, db);
  const key = args.string('distinct', body, 'key');
  if (key === undefined) throw new MongoError(codes.FailedToParse, "BSON field 'distinct.key' is missing but a required field");
  if (key === '' || key.startsWith('$')) throw new MongoError(codes.BadValue, `distinct key '${key}' is not a field path`);
  const parts = split(key);
  const seen = new Set();
  const values = [];
  for (const doc of matching(ctx, db, coll, args.doc('distinct', body, 'query'))) {
    for (const v of reach(doc, parts)) {
      if (v === MISSING) continue;
      for (const x of Array.isArray(v) ? v : [v]) {
        const k = valueKey(x);
        if (seen.has(k)) continue;
        seen.add(k);
        values.push(clone(x));
      }
    }
  }
  return new Map([['values', values]]);
}

module.exports = {
  commands: {
    find: { run: find },
    getMore: { run: getMore, collectionField: 'collection' },
    killCursors: { run: killCursors },
    count: { run: count },
    distinct: { run: distinct },
  },
  matching,
};
