'use strict';
// Update documents: operator updates ($set ...) and full replacements, applied to a private
// copy of the stored document so that a failing update leaves nothing half-done.

const { ObjectId, Timestamp } = require('bson');
const { MongoError, codes, unsupported } = require('./errors');
const {
  MISSING, isDoc, typeNumber, kTypeNames, isNumber, equals, compare, clone, display, add,
} = require('./values');
const { split, getExact, isIndex } = require('./paths');
const { compileFilter, compileValueTest, isOperatorDoc } = require('./query');

const fail = (code, msg) => new MongoError(code, msg);
const typeName = (v) => kTypeNames[typeNumber(v)];

const kRefusedOperators = new Set(['$min', '$max', '$mul', '$pop', '$pullAll', '$bit']);

function checkPath(path, op) {
  if (path === '') throw fail(codes.EmptyFieldName, `An empty update path is not valid.`);
  const parts = split(path);
  for (const p of parts) {
    if (p === '') throw fail(codes.EmptyFieldName, `The update path '${path}' contains an empty field name, which is not allowed.`);
    if (p === '$' || p.startsWith('$[')) throw unsupported(`positional update operator '${p}' (in ${op} '${path}')`);
    if (p.startsWith('$')) {
      throw fail(codes.DollarPrefixedFieldName, `The dollar ($) prefixed field '${p}' in '${path}' is not valid for storage.`);
    }
  }
  return parts;
}

// Creates what the path needs and sets the value; MongoDB's PathNotViable when the path
// runs into a value that cannot hold a field.
function setPath(doc, parts, value) {
  let cur = doc;
  let curName = null;
  for (let i = 0; i < parts.length; i++) {
    const p = parts[i];
    const last = i === parts.length - 1;
    if (isDoc(cur)) {
      if (last) { cur.set(p, value); return; }
      let next = cur.get(p);
      if (next === undefined) { next = new Map(); cur.set(p, next); }
      curName = p;
      cur = next;
    } else if (Array.isArray(cur)) {
      if (!isIndex(p)) {
        throw fail(codes.PathNotViable, `Cannot create field '${p}' in element {${curName}: ${display(cur)}}`);
      }
      const idx = Number(p);
      while (cur.length < idx) cur.push(null);
      if (last) { cur[idx] = value; return; }
      if (cur[idx] === undefined) cur[idx] = new Map();
      curName = p;
      cur = cur[idx];
    } else {
      throw fail(codes.PathNotViable, `Cannot create field '${p}' in element {${curName}: ${display(cur)}}`);
    }
  }
}

function unsetPath(doc, parts) {
  let cur = doc;
  for (let i = 0; i < parts.length - 1; i++) {
    const p = parts[i];
    if (isDoc(cur)) cur = cur.get(p);
    else if (Array.isArray(cur) && isIndex(p)) cur = cur[Number(p)];
    else return;
    if (cur === undefined) return;
  }
  const p = parts[parts.length - 1];
  // An array keeps its length: the element becomes null, as MongoDB does.
  if (isDoc(cur)) cur.delete(p);
  else if (Array.isArray(cur) && isIndex(p) && Number(p) < cur.length) cur[Number(p)] = null;
}

function hasArrayOnPath(doc, parts) {
  let cur = doc;
  for (const p of parts) {
    if (Array.isArray(cur)) return true;
    if (!isDoc(cur) || !cur.has(p)) return false;
    cur = cur.get(p);
  }
  return false;
}

function idOf(doc) {
  return doc.has('_id') ? `{ _id: ${display(doc.get('_id'))} }` : '{}';
}

function eachValues(arg, op) {
  if (isDoc(arg) && arg.size > 0 && arg.keys().next().value === '$each') {
    for (const k of arg.keys()) {
      if (k === '$each') continue;
      if (op === '$push' && ['$slice', '$sort', '$position'].includes(k)) throw unsupported(`$push modifier ${k}`);
      throw fail(codes.BadValue, `Unrecognized clause in ${op}: ${k}`);
    }
    const each = arg.get('$each');
    if (!Array.isArray(each)) throw fail(codes.BadValue, `The argument to $each in ${op} must be an array but it was of type: ${typeName(each)}`);
    return each;
  }
  return [arg];
}

let timestampIncrement = 0;

// One field of one operator as a closure over the document being updated.
function compileField(op, path, arg) {
  const parts = checkPath(path, op);
  const field = path;
  switch (op) {
    case '$set':
      return { paths: [path], apply: (doc) => setPath(doc, parts, clone(arg)) };
    case '$setOnInsert':
      return { paths: [path], apply: (doc, ctx) => { if (ctx.isInsert) setPath(doc, parts, clone(arg)); } };
    case '$unset':
      return { paths: [path], apply: (doc) => unsetPath(doc, parts) };
    case '$inc': {
      if (!isNumber(arg)) throw fail(codes.TypeMismatch, `Cannot increment with non-numeric argument: {${field}: ${display(arg)}}`);
      if (typeNumber(arg) === 19) throw unsupported('$inc with a decimal128 value');
      return {
        paths: [path],
        apply: (doc) => {
          const cur = getExact(doc, parts);
          if (cur === MISSING) return setPath(doc, parts, arg);
          if (!isNumber(cur)) {
            throw fail(codes.TypeMismatch, `Cannot apply $inc to a value of non-numeric type. ${idOf(doc)} has the field '${parts[parts.length - 1]}' of non-numeric type ${typeName(cur)}`);
          }
          if (typeNumber(cur) === 19) throw unsupported('$inc on a decimal128 value');
          return setPath(doc, parts, add(cur, arg));
        },
      };
    }
    case '$addToSet': {
      const values = eachValues(arg, op);
      return {
        paths: [path],
        apply: (doc) => {
          const cur = getExact(doc, parts);
          if (cur === MISSING) {
            const fresh = [];
            for (const v of values) if (!fresh.some((x) => equals(x, v))) fresh.push(clone(v));
            return setPath(doc, parts, fresh);
          }
          if (!Array.isArray(cur)) {
            throw fail(codes.BadValue, `Cannot apply $addToSet to non-array field. Field named '${parts[parts.length - 1]}' has non-array type ${typeName(cur)}`);
          }
          for (const v of values) if (!cur.some((x) => equals(x, v))) cur.push(clone(v));
          return undefined;
        },
      };
    }
    case '$push': {
      const values = eachValues(arg, op);
      return {
        paths: [path],
        apply: (doc) => {
          const cur = getExact(doc, parts);
          if (cur === MISSING) return setPath(doc, parts, values.map(clone));
          if (!Array.isArray(cur)) {
            throw fail(codes.BadValue, `The field '${field}' must be an array but is of type ${typeName(cur)} in document ${idOf(doc)}`);
          }
          for (const v of values) cur.push(clone(v));
          return undefined;
        },
      };
    }
    case '$pull': {
      let matches;
      if (isOperatorDoc(arg)) {
        const test = compileValueTest(arg);
        matches = (el) => test([el]);
      } else if (isDoc(arg)) {
        const pred = compileFilter(arg);
        matches = (el) => isDoc(el) && pred(el);
      } else {
        if (arg !== null && typeof arg === 'object' && arg._bsontype === 'BSONRegExp') throw unsupported('$pull with a regular expression');
        matches = (el) => equals(el, arg);
      }
      return {
        paths: [path],
        apply: (doc) => {
          const cur = getExact(doc, parts);
          if (cur === MISSING) return undefined;
          if (!Array.isArray(cur)) throw fail(codes.BadValue, 'Cannot apply $pull to a non-array value');
          const kept = cur.filter((el) => !matches(el));
          if (kept.length !== cur.length) setPath(doc, parts, kept);
          return undefined;
        },
      };
    }
    case '$rename': {
      if (typeof arg !== 'string') throw fail(codes.BadValue, `The 'to' field for $rename must be a string: ${path}: ${display(arg)}`);
      if (arg === path) throw fail(codes.BadValue, `The source and target field for $rename must differ: ${path}: ${display(arg)}`);
      if (arg.startsWith(`${path}.`) || path.startsWith(`${arg}.`)) {
        throw fail(codes.BadValue, `The source and target field for $rename must not be on the same path: ${path}: ${display(arg)}`);
      }
      const to = checkPath(arg, op);
      return {
        paths: [path, arg],
        apply: (doc) => {
          if (hasArrayOnPath(doc, parts)) throw fail(codes.BadValue, `The source field cannot be an array element, '${path}' in doc with ${idOf(doc)} has an array field called '${parts[0]}'`);
          const v = getExact(doc, parts);
          if (v === MISSING) return;
          if (hasArrayOnPath(doc, to)) throw fail(codes.BadValue, `The destination field cannot be an array element, '${arg}' in doc with ${idOf(doc)} has an array field called '${to[0]}'`);
          unsetPath(doc, parts);
          setPath(doc, to, v);
        },
      };
    }
    case '$currentDate': {
      let kind = 'date';
      if (isDoc(arg)) {
        const t = arg.get('$type');
        if (arg.size !== 1 || (t !== 'date' && t !== 'timestamp')) {
          throw fail(codes.BadValue, "The '$type' string field is required to be 'date' or 'timestamp': {$currentDate: {field : {$type: 'date'}}}");
        }
        kind = t;
      } else if (typeof arg !== 'boolean') {
        throw fail(codes.BadValue, `${path} is not valid type for $currentDate. Please use a boolean ('true') or a $type expression ({$type: 'timestamp/date'}).`);
      }
      return {
        paths: [path],
        apply: (doc, ctx) => {
          if (kind === 'date') return setPath(doc, parts, new Date(ctx.now));
          timestampIncrement = (timestampIncrement + 1) >>> 0;
          return setPath(doc, parts, new Timestamp({ t: Math.floor(ctx.now / 1000), i: timestampIncrement }));
        },
      };
    }
    default:
      throw new Error(`unreachable: ${op}`);
  }
}

const kOperators = new Set(['$set', '$setOnInsert', '$unset', '$inc', '$addToSet', '$push', '$pull', '$rename', '$currentDate']);

// Returns {replacement: Map} or {apply(doc, ctx)}; ctx = {isInsert, now}.
function compileUpdate(u) {
  if (Array.isArray(u)) throw unsupported('pipeline-style update (an array of stages)');
  if (!isDoc(u)) throw fail(codes.FailedToParse, 'Update argument must be either an object or an array');
  if (u.size === 0 || !u.keys().next().value.startsWith('$')) {
    for (const k of u.keys()) {
      if (k.startsWith('$')) throw fail(codes.DollarPrefixedFieldName, `The dollar ($) prefixed field '${k}' in '${k}' is not valid for storage.`);
    }
    return { replacement: u };
  }
  const fields = [];
  for (const [op, arg] of u) {
    if (!op.startsWith('$')) {
      throw fail(codes.FailedToParse, `Unknown modifier: ${op}. Expected a valid update modifier or pipeline-style update specified as an array`);
    }
    if (kRefusedOperators.has(op)) throw unsupported(`update operator ${op}`);
    if (!kOperators.has(op)) {
      throw fail(codes.FailedToParse, `Unknown modifier: ${op}. Expected a valid update modifier or pipeline-style update specified as an array`);
    }
    if (!isDoc(arg)) {
      throw fail(codes.FailedToParse, `Modifiers operate on fields but we found type ${typeName(arg)} instead. For example: {$mod: {<field>: ...}} not {${op}: ${display(arg)}}`);
    }
    if (arg.size === 0) {
      throw fail(codes.FailedToParse, `'${op}' is empty. You must specify a field like so: {${op}: {<field_name>: ...}}`);
    }
    for (const [path, value] of arg) fields.push(compileField(op, path, value));
  }
  const all = fields.flatMap((f) => f.paths);
  for (let i = 0; i < all.length; i++) {
    for (let j = 0; j < all.length; j++) {
      if (i === j) continue;
      const a = all[i];
      const b = all[j];
      if (a === b || a.startsWith(`${b}.`)) {
        throw fail(codes.ConflictingUpdateOperators, `Updating the path '${a}' would create a conflict at '${b}'`);
      }
    }
  }
  return {
    apply(doc, ctx) {
      for (const f of fields) f.apply(doc, ctx);
    },
  };
}

// The document an upsert starts from: the query's equality conditions.
function seedFromQuery(filter) {
  const pairs = [];
  const collect = (f) => {
    for (const [k, v] of f) {
      if (k === '$and' && Array.isArray(v)) { for (const sub of v) if (isDoc(sub)) collect(sub); continue; }
      if (k.startsWith('$')) continue;
      if (isOperatorDoc(v)) {
        if (v.has('$eq')) pairs.push([k, v.get('$eq')]);
        continue;
      }
      pairs.push([k, v]);
    }
  };
  if (filter) collect(filter);
  for (let i = 0; i < pairs.length; i++) {
    for (let j = i + 1; j < pairs.length; j++) {
      const a = pairs[i][0];
      const b = pairs[j][0];
      if (a === b || a.startsWith(`${b}.`) || b.startsWith(`${a}.`)) {
        throw fail(codes.NotSingleValueField, `cannot infer query fields to set, path '${a < b ? a : b}' is matched twice`);
      }
    }
  }
  const doc = new Map();
  for (const [k, v] of pairs) setPath(doc, split(k), clone(v));
  return doc;
}

function withIdFirst(doc) {
  if (!doc.has('_id')) {
    const out = new Map([['_id', new ObjectId()]]);
    for (const [k, v] of doc) out.set(k, v);
    return out;
  }
  if (doc.keys().next().value === '_id') return doc;
  const out = new Map([['_id', doc.get('_id')]]);
  for (const [k, v] of doc) if (k !== '_id') out.set(k, v);
  return out;
}

// Applies a compiled update to a copy of `doc` (or builds the upserted document when `doc` is
// null) and returns the new document; the stored one is untouched.
function applyUpdate(compiled, doc, filter, now) {
  if (doc === null) {
    const seed = seedFromQuery(filter);
    let out;
    if (compiled.replacement) {
      out = clone(compiled.replacement);
      if (!out.has('_id') && seed.has('_id')) out.set('_id', seed.get('_id'));
    } else {
      out = seed;
      compiled.apply(out, { isInsert: true, now });
    }
    return withIdFirst(out);
  }
  const oldId = doc.get('_id');
  let out;
  if (compiled.replacement) {
    const r = compiled.replacement;
    if (r.has('_id') && compare(r.get('_id'), oldId) !== 0) {
      throw fail(codes.ImmutableField, `After applying the update, the (immutable) field '_id' was found to have been altered to _id: ${display(r.get('_id'))}`);
    }
    out = new Map([['_id', oldId]]);
    for (const [k, v] of r) if (k !== '_id') out.set(k, clone(v));
  } else {
    out = clone(doc);
    compiled.apply(out, { isInsert: false, now });
    if (!out.has('_id') || compare(out.get('_id'), oldId) !== 0) {
      throw fail(codes.ImmutableField, "Performing an update on the path '_id' would modify the immutable field '_id'");
    }
  }
  return out;
}

module.exports = { compileUpdate, applyUpdate, setPath };
