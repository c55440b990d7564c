'use strict';
// Sort order as MongoDB defines it: values compare across types in canonical order; an array
// sorts by its smallest element ascending and its largest descending; a missing field sorts
// as null; an empty array below null. Ties keep natural (insertion) order.

const { MongoError, codes, unsupported } = require('./errors');
const { MISSING, EMPTY_ARRAY_KEY, isDoc, compare, asNumber } = require('./values');
const { split, reach } = require('./paths');

function sortKey(doc, parts, dir) {
  let best;
  let first = true;
  for (const v of reach(doc, parts)) {
    const keys = v === MISSING ? [null] : Array.isArray(v) ? (v.length ? v : [EMPTY_ARRAY_KEY]) : [v];
    for (const k of keys) {
      if (first || compare(k, best) * dir < 0) { best = k; first = false; }
    }
  }
  return best;
}

function parseSort(def) {
  if (def === undefined || def === null) return [];
  if (!isDoc(def)) throw new MongoError(codes.BadValue, 'sort must be an object');
  const fields = [];
  for (const [path, v] of def) {
    if (isDoc(v)) throw unsupported(`sort by ${[...v.keys()][0] || 'an object'} (field '${path}')`);
    const n = asNumber(v);
    if (n !== 1 && n !== -1) {
      throw new MongoError(codes.BadValue, '$sort key ordering must be 1 (for ascending) or -1 (for descending)');
    }
    if (path === '' || split(path).includes('')) throw new MongoError(codes.BadValue, 'sort field names may not be empty');
    fields.push({ parts: split(path), dir: n });
  }
  return fields;
}

// Returns a sorted copy of docs (stable).
function sortDocs(docs, def) {
  const fields = Array.isArray(def) ? def : parseSort(def);
  if (fields.length === 0) return docs.slice();
  const decorated = docs.map((d) => ({ d, k: fields.map((f) => sortKey(d, f.parts, f.dir)) }));
  decorated.sort((a, b) => {
    for (let i = 0; i < fields.length; i++) {
      const c = compare(a.k[i], b.k[i]) * fields[i].dir;
      if (c) return c;
    }
    return 0;
  });
  return decorated.map((x) => x.d);
}

module.exports = { parseSort, sortDocs };
