'use strict';
// Find projections (inclusion, exclusion, dotted paths) and the aggregation $project stage,
// which adds computed fields from field paths and literals.

const { MongoError, codes, unsupported } = require('./errors');
const { MISSING, isDoc, truthy, clone, typeNumber } = require('./values');
const { split } = require('./paths');

// Aggregation field-path semantics: an array on the way yields the array of what each
// element yields (missing elements dropped).
function fieldPath(v, parts, i = 0) {
  if (i === parts.length) return v;
  if (isDoc(v)) return v.has(parts[i]) ? fieldPath(v.get(parts[i]), parts, i + 1) : MISSING;
  if (Array.isArray(v)) {
    const out = [];
    for (const el of v) {
      if (!isDoc(el) && !Array.isArray(el)) continue;
      const r = fieldPath(el, parts, i);
      if (r !== MISSING) out.push(r);
    }
    return out;
  }
  return MISSING;
}

// Evaluates the expressions $project and $group accept: "$path", {$literal}, literals, and
// documents of those. Everything else is refused by operator name.
function compileExpression(expr) {
  if (typeof expr === 'string' && expr.startsWith('$')) {
    if (expr.startsWith('$$')) throw unsupported(`aggregation variable ${expr.split('.')[0]}`);
    const parts = split(expr.slice(1));
    return (doc) => fieldPath(doc, parts);
  }
  if (isDoc(expr)) {
    const keys = [...expr.keys()];
    if (keys.length > 0 && keys[0].startsWith('$')) {
      if (keys[0] === '$literal' && keys.length === 1) {
        const v = expr.get('$literal');
        return () => clone(v);
      }
      throw unsupported(`aggregation expression operator ${keys[0]}`);
    }
    const fields = keys.map((k) => [k, compileExpression(expr.get(k))]);
    return (doc) => {
      const out = new Map();
      for (const [k, f] of fields) {
        const v = f(doc);
        if (v !== MISSING) out.set(k, v);
      }
      return out;
    };
  }
  if (Array.isArray(expr)) {
    const items = expr.map(compileExpression);
    return (doc) => items.map((f) => { const v = f(doc); return v === MISSING ? null : v; });
  }
  return () => clone(expr);
}

function isFlag(v) {
  const t = typeNumber(v);
  return t === 8 || t === 1 || t === 16 || t === 18 || t === 19;
}

// Flattens {a: {b: 1}} into [["a.b", 1]], checking each entry.
function entries(def, prefix, out, forAggregation) {
  for (const [k, v] of def) {
    if (k === '') throw new MongoError(codes.BadValue, 'projection field names may not be empty');
    if (k.startsWith('$')) throw unsupported(`projection operator ${k}`);
    if (k.endsWith('.$') || k.includes('.$.') || k === '$') throw unsupported(`positional projection operator '$' (in '${k}')`);
    const path = prefix ? `${prefix}.${k}` : k;
    if (isDoc(v) && v.size > 0 && !v.keys().next().value.startsWith('$')) {
      entries(v, path, out, forAggregation);
    } else if (isDoc(v) && v.size > 0) {
      const op = v.keys().next().value;
      if (!forAggregation || op !== '$literal') throw unsupported(`projection operator ${op}`);
      out.push([path, v]);
    } else if (isDoc(v)) {
      throw new MongoError(codes.BadValue, `An empty sub-projection is not a valid value. Found empty object at path ${path}`);
    } else if (isFlag(v)) {
      out.push([path, v]);
    } else if (forAggregation) {
      out.push([path, v]);
    } else {
      throw unsupported(`projection expression for field '${path}'`);
    }
  }
  return out;
}

// Builds a tree: name -> true (the whole field) | Map (a sub-tree) | {compute}.
function buildTree(list) {
  const root = new Map();
  for (const [path, node] of list) {
    const parts = split(path);
    let cur = root;
    for (let i = 0; i < parts.length; i++) {
      const p = parts[i];
      const last = i === parts.length - 1;
      const existing = cur.get(p);
      if (last) {
        if (existing !== undefined) {
          throw new MongoError(codes.Location31250, `Path collision at ${path}`);
        }
        cur.set(p, node);
      } else {
        if (existing !== undefined && !(existing instanceof Map)) {
          throw new MongoError(codes.Location31250, `Path collision at ${path} remaining portion ${parts.slice(i + 1).join('.')}`);
        }
        if (existing === undefined) cur.set(p, new Map());
        cur = cur.get(p);
      }
    }
  }
  return root;
}

function include(v, tree) {
  if (Array.isArray(v)) {
    return v.filter((el) => isDoc(el) || Array.isArray(el)).map((el) => include(el, tree));
  }
  const out = new Map();
  for (const [k, x] of v) {
    const node = tree.get(k);
    if (node === undefined || (node && node.compute)) continue;
    if (node === true) out.set(k, clone(x));
    else if (isDoc(x) || Array.isArray(x)) out.set(k, include(x, node));
  }
  return out;
}

function addComputed(out, tree, root) {
  for (const [k, node] of tree) {
    if (node === true) continue;
    if (node.compute) {
      const v = node.compute(root);
      if (v !== MISSING) out.set(k, v);
    } else if ([...node.values()].some(hasCompute)) {
      let sub = out.get(k);
      if (!isDoc(sub)) { sub = new Map(); out.set(k, sub); }
      addComputed(sub, node, root);
    }
  }
}

function hasCompute(node) {
  if (node === true) return false;
  if (node.compute) return true;
  return [...node.values()].some(hasCompute);
}

function exclude(v, tree) {
  if (Array.isArray(v)) return v.map((el) => (isDoc(el) || Array.isArray(el) ? exclude(el, tree) : clone(el)));
  const out = new Map();
  for (const [k, x] of v) {
    const node = tree.get(k);
    if (node === true) continue;
    if (node === undefined || !(isDoc(x) || Array.isArray(x))) out.set(k, clone(x));
    else out.set(k, exclude(x, node));
  }
  return out;
}

// Returns doc => projected copy. `forAggregation` enables computed fields ($project stage).
function compileProjection(def, forAggregation = false) {
  if (def === undefined || def === null || (isDoc(def) && def.size === 0)) {
    if (forAggregation) throw new MongoError(51272, '$project definition must have at least one field');
    return (doc) => clone(doc);
  }
  if (!isDoc(def)) throw new MongoError(codes.BadValue, 'projection must be an object');
  const list = entries(def, '', [], forAggregation);
  let idNode;
  let mode = null;
  const rest = [];
  for (const [path, v] of list) {
    const computed = !isFlag(v);
    if (path === '_id' && !computed) { idNode = truthy(v); continue; }
    const kind = computed ? 'computed' : truthy(v) ? 'include' : 'exclude';
    if (kind === 'computed' || kind === 'include') {
      if (mode === 'exclude') {
        if (kind === 'computed') throw new MongoError(31252, `Invalid $project :: caused by :: Cannot use expression other than $meta in exclusion projection`);
        throw new MongoError(codes.Location31253, `Cannot do inclusion on field ${path} in exclusion projection`);
      }
      mode = 'include';
      rest.push([path, computed ? { compute: compileExpression(v) } : true]);
    } else {
      if (mode === 'include') throw new MongoError(codes.Location31254, `Cannot do exclusion on field ${path} in inclusion projection`);
      mode = 'exclude';
      rest.push([path, true]);
    }
  }
  if (mode === null) mode = idNode === false ? 'exclude' : 'include';
  if (mode === 'include') {
    if (idNode !== false) rest.unshift(['_id', true]);
    const tree = buildTree(rest);
    return (doc) => {
      const out = include(doc, tree);
      addComputed(out, tree, doc);
      return out;
    };
  }
  if (idNode === false) rest.unshift(['_id', true]);
  const tree = buildTree(rest);
  return (doc) => exclude(doc, tree);
}

module.exports = { compileProjection, compileExpression, fieldPath };
