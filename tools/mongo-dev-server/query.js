'use strict';
// Filters compiled into predicates with MongoDB's matching rules: a field matches when any
// value its path reaches (and, for a leaf array, any element) satisfies the operator; null
// matches null and missing; comparisons stay within one type bracket; numbers compare
// exactly across int32, int64, double and decimal128.

const { MongoError, codes, unsupported } = require('./errors');
const {
  MISSING, isDoc, typeNumber, canonical, compare, equals, kTypeAliases, asNumber, truthy,
} = require('./values');
const { split, reach } = require('./paths');

const bad = (msg) => new MongoError(codes.BadValue, msg);

// Values a leaf operator looks at: each reached value and the elements of reached arrays.
function candidates(values) {
  // $elemMatch's value form tests each element as it is, without opening nested arrays.
  if (values.asIs) return values;
  const out = [];
  for (const v of values) {
    out.push(v);
    if (Array.isArray(v)) for (const el of v) out.push(el);
  }
  return out;
}

function isRegexValue(v) {
  return v !== null && typeof v === 'object' && v._bsontype === 'BSONRegExp';
}

function refuseRegex(v) {
  if (isRegexValue(v)) throw unsupported('regular expression matching ($regex)');
}

function eqTest(target) {
  refuseRegex(target);
  if (target === null) {
    return (values) => candidates(values).some((v) => v === MISSING || v === null);
  }
  return (values) => candidates(values).some((v) => v !== MISSING && equals(v, target));
}

function rangeTest(op, target) {
  refuseRegex(target);
  const bracket = canonical(typeNumber(target));
  const ok = {
    $gt: (c) => c > 0, $gte: (c) => c >= 0, $lt: (c) => c < 0, $lte: (c) => c <= 0,
  }[op];
  // $gte/$lte null are equality with null, which includes missing.
  const nullEq = target === null && (op === '$gte' || op === '$lte');
  if (nullEq) return eqTest(null);
  // MinKey and MaxKey bound every bracket.
  const tt = typeNumber(target);
  return (values) => candidates(values).some((v) => {
    if (v === MISSING) return false;
    if (tt === -1 || tt === 127) return ok(compare(v, target));
    if (canonical(typeNumber(v)) !== bracket) return false;
    return ok(compare(v, target));
  });
}

function inTest(list, op) {
  if (!Array.isArray(list)) throw bad(`${op} needs an array`);
  const tests = list.map((x) => {
    if (isDoc(x) && [...x.keys()].some((k) => k.startsWith('$'))) throw bad(`cannot nest $ under ${op}`);
    return eqTest(x);
  });
  return (values) => tests.some((t) => t(values));
}

function typeTest(def) {
  const wanted = (Array.isArray(def) ? def : [def]).map((s) => {
    if (typeof s === 'string') {
      if (s === 'number') return 'number';
      if (!(s in kTypeAliases)) throw bad(`Unknown type name alias: ${s}`);
      return kTypeAliases[s];
    }
    const n = asNumber(s);
    if (n === undefined || !Object.values(kTypeAliases).includes(n)) throw bad(`Invalid numerical type code: ${String(s)}`);
    return n;
  });
  const has = (v) => {
    const t = typeNumber(v);
    return wanted.some((w) => (w === 'number' ? [1, 16, 18, 19].includes(t) : w === t));
  };
  return (values) => candidates(values).some((v) => v !== MISSING && has(v));
}

function sizeTest(n) {
  const size = asNumber(n);
  if (size === undefined || !Number.isInteger(size)) throw bad('$size needs a number');
  if (size < 0) throw bad('$size may not be negative');
  return (values) => values.some((v) => Array.isArray(v) && v.length === size);
}

function allTest(list) {
  if (!Array.isArray(list)) throw bad('$all needs an array');
  if (list.length === 0) return () => false;
  const tests = list.map((x) => {
    if (isDoc(x) && x.has('$elemMatch')) throw unsupported('$all with $elemMatch');
    return eqTest(x);
  });
  return (values) => tests.every((t) => t(values));
}

function isOperatorDoc(v) {
  if (!isDoc(v) || v.size === 0) return false;
  return v.keys().next().value.startsWith('$');
}

function elemMatchTest(def) {
  if (!isDoc(def)) throw bad('$elemMatch needs an Object');
  const keys = [...def.keys()];
  const logical = new Set(['$and', '$or', '$nor']);
  // {$gt: 1} applies to the element itself; {a: 1} to element documents.
  const valueForm = keys.length > 0 && keys.every((k) => k.startsWith('$') && !logical.has(k));
  let elementOk;
  if (valueForm) {
    const ops = compileOperators(def);
    elementOk = (el) => {
      const one = [el];
      one.asIs = true;
      return ops(one);
    };
  } else {
    const pred = compileFilter(def);
    elementOk = (el) => isDoc(el) && pred(el);
  }
  return (values) => values.some((v) => Array.isArray(v) && v.some(elementOk));
}

// One field's operator document ({$gt: 1, $lt: 5}) as a test over reached values.
function compileOperators(def) {
  const tests = [];
  for (const [op, arg] of def) tests.push(compileOperator(op, arg));
  return (values) => tests.every((t) => t(values));
}

function compileOperator(op, arg) {
  switch (op) {
    case '$eq': return eqTest(arg);
    case '$ne': { const t = eqTest(arg); return (values) => !t(values); }
    case '$gt': case '$gte': case '$lt': case '$lte': return rangeTest(op, arg);
    case '$in': return inTest(arg, '$in');
    case '$nin': { const t = inTest(arg, '$nin'); return (values) => !t(values); }
    case '$exists': {
      const want = truthy(arg);
      return (values) => values.some((v) => v !== MISSING) === want;
    }
    case '$type': return typeTest(arg);
    case '$size': return sizeTest(arg);
    case '$all': return allTest(arg);
    case '$elemMatch': return elemMatchTest(arg);
    case '$not': {
      if (isRegexValue(arg)) throw unsupported('regular expression matching ($regex)');
      if (!isDoc(arg)) throw bad('$not needs a regex or a document');
      if (arg.size === 0) throw bad('$not cannot be empty');
      const t = compileOperators(arg);
      return (values) => !t(values);
    }
    case '$regex': case '$options':
      throw unsupported('regular expression matching ($regex)');
    case '$comment':
      throw bad('unknown operator: $comment');
    default:
      if (['$mod', '$bitsAllSet', '$bitsAnySet', '$bitsAllClear', '$bitsAnyClear', '$geoWithin',
        '$geoIntersects', '$near', '$nearSphere', '$within', '$text', '$where', '$expr',
        '$jsonSchema'].includes(op)) {
        throw unsupported(`query operator ${op}`);
      }
      throw bad(`unknown operator: ${op}`);
  }
}

function compileLogical(op, arg) {
  if (!Array.isArray(arg) || arg.length === 0) throw bad(`${op} must be a nonempty array`);
  const preds = arg.map((f) => {
    if (!isDoc(f)) throw bad(`${op} argument's entries must be objects`);
    return compileFilter(f);
  });
  if (op === '$and') return (doc) => preds.every((p) => p(doc));
  if (op === '$or') return (doc) => preds.some((p) => p(doc));
  return (doc) => !preds.some((p) => p(doc));
}

function compileFilter(filter) {
  if (filter === undefined || filter === null) return () => true;
  if (!isDoc(filter)) throw bad('query filter must be an object');
  const preds = [];
  for (const [field, cond] of filter) {
    if (field.startsWith('$')) {
      if (field === '$and' || field === '$or' || field === '$nor') preds.push(compileLogical(field, cond));
      else if (field === '$comment') continue;
      else if (['$expr', '$where', '$text', '$jsonSchema', '$alwaysTrue', '$alwaysFalse', '$sampleRate'].includes(field)) {
        throw unsupported(`query operator ${field}`);
      } else throw bad(`unknown top level operator: ${field}`);
      continue;
    }
    if (field === '') throw bad('empty field name in query');
    const parts = split(field);
    const test = isOperatorDoc(cond) ? compileOperators(cond) : eqTest(cond);
    preds.push((doc) => test(reach(doc, parts)));
  }
  return (doc) => preds.every((p) => p(doc));
}

// An operator document applied to bare values ($pull's {$gte: 6} form).
function compileValueTest(def) {
  return compileOperators(def);
}

module.exports = { compileFilter, compileValueTest, isOperatorDoc };
