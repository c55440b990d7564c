'use strict';
// Dotted paths through documents and arrays, in the three ways MongoDB reads them: for
// matching (every value a path can reach, arrays traversed), for sort and index keys (the
// same, with leaf arrays expanded), and for updates (one exact location).

const { MISSING, isDoc } = require('./values');

const isIndex = (p) => /^(0|[1-9][0-9]*)$/.test(p);

function split(path) {
  return path.split('.');
}

// Every value `parts` reaches from `v`, with MISSING where a branch ends without the field.
// An array on the way contributes its element at a numeric component and, for each of its
// document elements, that element's field; arrays nested directly in arrays are not entered.
function reach(v, parts, i = 0, out = []) {
  if (i === parts.length) {
    out.push(v);
    return out;
  }
  const p = parts[i];
  if (isDoc(v)) {
    if (v.has(p)) reach(v.get(p), parts, i + 1, out);
    else out.push(MISSING);
  } else if (Array.isArray(v)) {
    const before = out.length;
    if (isIndex(p) && Number(p) < v.length) reach(v[Number(p)], parts, i + 1, out);
    for (const el of v) if (isDoc(el)) reach(el, parts, i, out);
    if (out.length === before) out.push(MISSING);
  } else {
    out.push(MISSING);
  }
  return out;
}

// Exact location for reading in updates: no array fan-out, numeric components index arrays.
function getExact(doc, parts) {
  let cur = doc;
  for (const p of parts) {
    if (isDoc(cur)) {
      if (!cur.has(p)) return MISSING;
      cur = cur.get(p);
    } else if (Array.isArray(cur) && isIndex(p)) {
      const i = Number(p);
      if (i >= cur.length) return MISSING;
      cur = cur[i];
    } else {
      return MISSING;
    }
  }
  return cur;
}

module.exports = { split, reach, getExact, isIndex };
