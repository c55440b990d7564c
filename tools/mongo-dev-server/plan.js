'use strict';
// Which index entries can hold the matches of a filter. Only conditions that every match must
// meet are used (the filter's own fields and those of its top-level $and, and the branches of an
// $or among them), and only those whose meaning on one index key is plain: equality, $in, and
// comparisons with a value of an indexable type. The entries named are a superset of the matches; the caller still applies the whole
// filter to each document.

const { isDoc, typeNumber, canonical, compare, valueKey } = require('./values');
const { isOperatorDoc } = require('./query');

// BSON types whose equality and order an index look-up answers (double, string, ObjectId, bool,
// date, int32, int64, decimal128): not null, documents, arrays or regular expressions, whose
// matching is not a comparison with one key.
const kIndexableTypes = new Set([1, 2, 5, 7, 8, 9, 16, 18, 19]);
const indexable = (v) => kIndexableTypes.has(typeNumber(v));

// The [field, condition] pairs every match meets.
function conjuncts(filter, out = []) {
  if (!isDoc(filter)) return out;
  for (const [field, cond] of filter) {
    if (field === '$and' && Array.isArray(cond)) {
      for (const sub of cond) conjuncts(sub, out);
      continue;
    }
    if (field.startsWith('$')) continue;
    out.push([field, cond]);
  }
  return out;
}

// The branch lists of the $or conditions every match meets (the filter's own and those of its
// top-level $and): each match meets at least one branch of each list.
function disjunctions(filter, out = []) {
  if (!isDoc(filter)) return out;
  for (const [field, cond] of filter) {
    if (field === '$and' && Array.isArray(cond)) {
      for (const sub of cond) disjunctions(sub, out);
    } else if (field === '$or' && Array.isArray(cond) && cond.length > 0) {
      out.push(cond);
    }
  }
  return out;
}

// What one condition allows of a field's keys: {points: [values]} (equality, $in) or
// {lo, loStrict, hi, hiStrict, bracket} (a range within one type bracket); one entry per
// operator, each alone a bound on every key of a match.
function conditionBounds(cond) {
  if (!isOperatorDoc(cond)) return indexable(cond) ? [{ points: [cond] }] : [];
  const out = [];
  for (const [op, arg] of cond) {
    switch (op) {
      case '$eq':
        if (indexable(arg)) out.push({ points: [arg] });
        break;
      case '$in':
        if (Array.isArray(arg) && arg.every(indexable)) out.push({ points: arg });
        break;
      case '$gt': case '$gte':
        if (indexable(arg)) out.push({ lo: arg, loStrict: op === '$gt', bracket: canonical(typeNumber(arg)) });
        break;
      case '$lt': case '$lte':
        if (indexable(arg)) out.push({ hi: arg, hiStrict: op === '$lt', bracket: canonical(typeNumber(arg)) });
        break;
      default:
        break;
    }
  }
  return out;
}

// Two bounds' common part (no points when they share no key).
function intersect(a, b) {
  if (a.points || b.points) {
    const [p, r] = a.points ? [a, b] : [b, a];
    return { points: p.points.filter((v) => within(r, v)) };
  }
  if (a.bracket !== b.bracket) return { points: [] };
  const out = { ...a };
  if (b.lo !== undefined) {
    const c = a.lo === undefined ? -1 : compare(a.lo, b.lo);
    if (c < 0 || (c === 0 && b.loStrict)) { out.lo = b.lo; out.loStrict = b.loStrict; }
  }
  if (b.hi !== undefined) {
    const c = a.hi === undefined ? 1 : compare(a.hi, b.hi);
    if (c > 0 || (c === 0 && b.hiStrict)) { out.hi = b.hi; out.hiStrict = b.hiStrict; }
  }
  return out;
}

function within(r, v) {
  if (r.points) return r.points.some((p) => compare(p, v) === 0);
  if (canonical(typeNumber(v)) !== r.bracket) return false;
  if (r.lo !== undefined) {
    const c = compare(v, r.lo);
    if (c < 0 || (c === 0 && r.loStrict)) return false;
  }
  if (r.hi !== undefined) {
    const c = compare(v, r.hi);
    if (c > 0 || (c === 0 && r.hiStrict)) return false;
  }
  return true;
}

// The bound that the filter's conditions on `field` put on an index of that field; undefined
// when they put none. On a multikey index each condition may hold for a different element,
// so only one of them (an equality first) bounds the keys.
function fieldBound(conds, field, multikey) {
  const all = [];
  for (const [f, cond] of conds) if (f === field) all.push(...conditionBounds(cond));
  if (all.length === 0) return undefined;
  if (multikey) return all.find((b) => b.points) || all[0];
  return all.reduce(intersect);
}

// The index entries within `bound`, in key order (`dir` -1: descending). Each entry walked
// is counted in `counters.keysExamined`.
function* walk(index, bound, dir, counters) {
  const order = index.order;
  if (bound && bound.points) {
    const seen = new Set();
    const entries = [];
    for (const v of bound.points) {
      const k = valueKey(v);
      if (seen.has(k)) continue;
      seen.add(k);
      const e = index.entries.get(k);
      if (e) entries.push(e);
    }
    entries.sort((a, b) => index.orderOf(a, b) * dir);
    for (const e of entries) {
      counters.keysExamined++;
      yield e;
    }
    return;
  }
  let start = 0;
  let end = order.length;
  if (bound) {
    const br = bound.bracket;
    const bracketOf = (e) => canonical(typeNumber(e.value)) - br;
    start = bound.lo !== undefined ? index.bound(bound.lo, bound.loStrict) : index.bound(null, false, bracketOf);
    end = bound.hi !== undefined ? index.bound(bound.hi, !bound.hiStrict) : index.bound(null, true, bracketOf);
    // Values of the bracket that compare within the bounds are contiguous; a value of another
    // bracket never compares within them.
    start = Math.max(start, index.bound(null, false, bracketOf));
    end = Math.min(end, index.bound(null, true, bracketOf));
  }
  if (dir > 0) {
    for (let i = start; i < end; i++) {
      counters.keysExamined++;
      yield order[i];
    }
  } else {
    for (let i = end - 1; i >= start; i--) {
      counters.keysExamined++;
      yield order[i];
    }
  }
}

module.exports = { conjuncts, disjunctions, fieldBound, walk, indexable };
