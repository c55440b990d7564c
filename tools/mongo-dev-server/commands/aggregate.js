'use strict';
// aggregate with the stages the services use: $match, $project, $sort, $limit, $skip, $count,
// $unwind, $group and the equality form of $lookup. Any other stage, option or expression
// operator is refused by name.

const { MongoError, codes, unsupported } = require('../errors');
const {
  MISSING, isDoc, clone, valueKey, compare, isNumber, add, int32, asNumber,
} = require('../values');
const { compileFilter } = require('../query');
const { compileProjection, compileExpression, fieldPath } = require('../projection');
const { sortDocs, parseSort } = require('../sort');
const { split, reach } = require('../paths');
const { setPath } = require('../update');
const { matching } = require('./read');
const args = require('./args');

const stageError = (msg) => new MongoError(codes.BadValue, msg);

function fieldPathArg(stage, v) {
  if (typeof v !== 'string' || !v.startsWith('$') || v.startsWith('$$') || v.length < 2) {
    throw stageError(`${stage} field path must be a string starting with '$', found: ${String(v)}`);
  }
  return split(v.slice(1));
}

function unwind(def) {
  let path = def;
  if (isDoc(def)) {
    for (const k of def.keys()) if (k !== 'path') throw unsupported(`$unwind option '${k}'`);
    path = def.get('path');
  }
  const parts = fieldPathArg('$unwind', path);
  return (docs) => {
    const out = [];
    for (const doc of docs) {
      const v = fieldPath(doc, parts);
      if (v === MISSING || v === null) continue;
      if (!Array.isArray(v)) { out.push(doc); continue; }
      for (const el of v) {
        const copy = clone(doc);
        setPath(copy, parts, clone(el));
        out.push(copy);
      }
    }
    return out;
  };
}

// Accumulators keep exact BSON types; $sum follows MongoDB's int32 -> int64 -> double widening.
const kAccumulators = {
  $first: () => ({ init: MISSING, step: (acc, v, i) => (i === 0 ? v : acc), done: (a) => (a === MISSING ? null : a) }),
  $last: () => ({ init: MISSING, step: (acc, v) => v, done: (a) => (a === MISSING ? null : a) }),
  $push: () => ({ init: [], step: (acc, v) => (v === MISSING ? acc : (acc.push(v), acc)), done: (a) => a }),
  $addToSet: () => ({
    init: null,
    step: (acc, v) => {
      const m = acc || new Map();
      if (v !== MISSING && !m.has(valueKey(v))) m.set(valueKey(v), v);
      return m;
    },
    done: (a) => (a ? [...a.values()] : []),
  }),
  $sum: () => ({
    init: int32(0),
    step: (acc, v) => {
      if (v === MISSING || !isNumber(v)) return acc;
      if (v._bsontype === 'Decimal128' || acc._bsontype === 'Decimal128') throw unsupported('$sum over decimal128 values');
      return add(acc, v);
    },
    done: (a) => a,
  }),
  $min: () => ({
    init: MISSING,
    step: (acc, v) => (v === MISSING || v === null ? acc : acc === MISSING || compare(v, acc) < 0 ? v : acc),
    done: (a) => (a === MISSING ? null : a),
  }),
  $max: () => ({
    init: MISSING,
    step: (acc, v) => (v === MISSING || v === null ? acc : acc === MISSING || compare(v, acc) > 0 ? v : acc),
    done: (a) => (a === MISSING ? null : a),
  }),
};

function group(def) {
  if (!isDoc(def) || !def.has('_id')) throw new MongoError(15955, "a group definition must include an _id");
  const idExpr = compileExpression(def.get('_id'));
  const fields = [];
  for (const [name, acc] of def) {
    if (name === '_id') continue;
    if (name.includes('.')) throw new MongoError(40235, `The field name '${name}' cannot contain '.'`);
    if (!isDoc(acc) || acc.size !== 1) throw new MongoError(40234, `The field '${name}' must be an accumulator object`);
    const [op, expr] = acc.entries().next().value;
    if (!kAccumulators[op]) {
      if (op.startsWith('$')) throw unsupported(`$group accumulator ${op}`);
      throw new MongoError(15952, `unknown group operator '${op}'`);
    }
    fields.push({ name, make: kAccumulators[op], expr: compileExpression(expr) });
  }
  return (docs) => {
    const groups = new Map();
    for (const doc of docs) {
      let id = idExpr(doc);
      if (id === MISSING) id = null;
      const key = valueKey(id);
      let g = groups.get(key);
      if (!g) {
        g = { id, count: 0, accs: fields.map((f) => { const a = f.make(); return { a, v: a.init }; }) };
        groups.set(key, g);
      }
      fields.forEach((f, i) => {
        const acc = g.accs[i];
        acc.v = acc.a.step(acc.v, f.expr(doc), g.count);
      });
      g.count++;
    }
    return [...groups.values()].map((g) => {
      const out = new Map([['_id', clone(g.id)]]);
      fields.forEach((f, i) => out.set(f.name, clone(g.accs[i].a.done(g.accs[i].v))));
      return out;
    });
  };
}

function lookup(ctx, db, def) {
  if (!isDoc(def)) throw stageError('the $lookup definition must be an Object');
  for (const k of def.keys()) {
    if (['from', 'localField', 'foreignField', 'as'].includes(k)) continue;
    if (k === 'pipeline' || k === 'let') throw unsupported(`$lookup with '${k}'`);
    throw new MongoError(codes.FailedToParse, `unknown argument to $lookup: ${k}`);
  }
  const from = def.get('from');
  const local = def.get('localField');
  const foreign = def.get('foreignField');
  const as = def.get('as');
  for (const [n, v] of [['from', from], ['localField', local], ['foreignField', foreign], ['as', as]]) {
    if (typeof v !== 'string') throw new MongoError(codes.FailedToParse, `$lookup argument '${n}' must be a string, is type ${typeof v}`);
  }
  const localParts = split(local);
  const asParts = split(as);
  return (docs) => {
    const foreignDocs = matching(ctx, db, from, null);
    return docs.map((doc) => {
      // The local value (each element of an array) must equal the foreign field; a missing
      // local field matches null and missing foreign fields.
      const locals = [];
      for (const v of reach(doc, localParts)) {
        if (v === MISSING) locals.push(null);
        else if (Array.isArray(v)) locals.push(...v);
        else locals.push(v);
      }
      const pred = compileFilter(new Map([[foreign, new Map([['$in', locals.length ? locals : [null]]])]]));
      const copy = clone(doc);
      setPath(copy, asParts, foreignDocs.filter(pred).map(clone));
      return copy;
    });
  };
}

function compileStage(ctx, db, stage) {
  if (!isDoc(stage) || stage.size !== 1) {
    throw new MongoError(40323, 'A pipeline stage definition object must contain exactly one field.');
  }
  const [name, def] = stage.entries().next().value;
  switch (name) {
    case '$match': {
      if (!isDoc(def)) throw stageError('the match filter must be an expression in an object');
      const pred = compileFilter(def);
      return (docs) => docs.filter(pred);
    }
    case '$project': {
      if (!isDoc(def)) throw stageError('$project definition must be an object');
      const project = compileProjection(def, true);
      return (docs) => docs.map(project);
    }
    case '$sort': {
      if (!isDoc(def) || def.size === 0) throw new MongoError(15976, '$sort stage must have at least one sort key');
      const fields = parseSort(def);
      return (docs) => sortDocs(docs, fields);
    }
    case '$limit': {
      const n = asNumber(def);
      if (n === undefined || !Number.isInteger(n) || n <= 0) throw new MongoError(15958, 'the limit must be positive');
      return (docs) => docs.slice(0, n);
    }
    case '$skip': {
      const n = asNumber(def);
      if (n === undefined || !Number.isInteger(n) || n < 0) throw new MongoError(15956, '$skip must be a non-negative integer');
      return (docs) => docs.slice(n);
    }
    case '$count': {
      if (typeof def !== 'string' || def === '' || def.startsWith('$') || def.includes('.')) {
        throw new MongoError(40156, 'the count field must be a non-empty string, not start with $ and not contain .');
      }
      return (docs) => (docs.length ? [new Map([[def, int32(docs.length)]])] : []);
    }
    case '$unwind': return unwind(def);
    case '$group': return group(def);
    case '$lookup': return lookup(ctx, db, def);
    default:
      if (name.startsWith('$')) throw unsupported(`aggregation stage ${name}`);
      throw new MongoError(40324, `Unrecognized pipeline stage name: '${name}'`);
  }
}

function aggregate(ctx, db, body) {
  args.checkFields('aggregate', body, ['pipeline', 'cursor', 'allowDiskUse', 'bypassDocumentValidation'], ['explain']);
  const coll = body.get('aggregate');
  if (typeof coll !== 'string') throw unsupported('database-level aggregate (aggregate: 1)');
  args.collectionName('aggregate', body, db);
  const pipeline = args.array('aggregate', body, 'pipeline');
  if (pipeline === undefined) throw new MongoError(codes.FailedToParse, "BSON field 'aggregate.pipeline' is missing but a required field");
  const cursorOpt = args.doc('aggregate', body, 'cursor');
  if (cursorOpt === undefined) {
    throw new MongoError(codes.FailedToParse, "The 'cursor' option is required, except for aggregate with the explain argument");
  }
  for (const k of cursorOpt.keys()) if (k !== 'batchSize') throw new MongoError(codes.Location40415, `BSON field 'aggregate.cursor.${k}' is an unknown field.`);
  const batchSize = args.number('aggregate.cursor', cursorOpt, 'batchSize');
  const stages = pipeline.map((s) => compileStage(ctx, db, s));
  let docs = matching(ctx, db, coll, null).map(clone);
  for (const run of stages) docs = run(docs);
  return new Map([['cursor', ctx.cursors.first(`${db}.${coll}`, docs, { batchSize })]]);
}

module.exports = { commands: { aggregate: { run: aggregate } } };
