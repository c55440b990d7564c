'use strict';
// MongoDB's value model over the decoded BSON: type numbers, the canonical cross-type order,
// numeric comparison that is exact across int32, int64, double and decimal128, and value
// keys (equal values give equal keys) for indexes, $addToSet, distinct and $group.

const { Double, Int32, Long } = require('bson');

// Distinguished from null: a path that leads nowhere.
const MISSING = Symbol('missing');
// How an empty array is indexed and sorted: below null, as MongoDB's `undefined` key.
const EMPTY_ARRAY_KEY = Symbol('emptyArrayKey');

const isDoc = (v) => v instanceof Map;

// BSON type number of a value (as $type uses them).
function typeNumber(v) {
  if (v === null) return 10;
  if (v === EMPTY_ARRAY_KEY) return 6;
  switch (typeof v) {
    case 'string': return 2;
    case 'boolean': return 8;
    case 'number': return 1;
    case 'bigint': return 18;
    default: break;
  }
  if (Array.isArray(v)) return 4;
  if (v instanceof Map) return 3;
  if (v instanceof Date) return 9;
  switch (v._bsontype) {
    case 'Double': return 1;
    case 'Binary': return 5;
    case 'ObjectId': return 7;
    case 'BSONRegExp': return 11;
    case 'Code': return v.scope ? 15 : 13;
    case 'BSONSymbol': return 14;
    case 'Int32': return 16;
    case 'Timestamp': return 17;
    case 'Long': return 18;
    case 'Decimal128': return 19;
    case 'MinKey': return -1;
    case 'MaxKey': return 127;
    default: break;
  }
  throw new Error(`unexpected value in document: ${String(v)}`);
}

const kTypeAliases = {
  double: 1, string: 2, object: 3, array: 4, binData: 5, undefined: 6, objectId: 7, bool: 8,
  date: 9, null: 10, regex: 11, dbPointer: 12, javascript: 13, symbol: 14,
  javascriptWithScope: 15, int: 16, timestamp: 17, long: 18, decimal: 19, minKey: -1, maxKey: 127,
};
const kTypeNames = {};
for (const [n, t] of Object.entries(kTypeAliases)) kTypeNames[t] = n;

// Canonical order of type brackets, as MongoDB sorts and compares across types.
function canonical(t) {
  switch (t) {
    case -1: return -1;
    case 6: return 0;
    case 10: return 5;
    case 1: case 16: case 18: case 19: return 10;
    case 2: case 14: return 15;
    case 3: return 20;
    case 4: return 25;
    case 5: return 30;
    case 7: return 35;
    case 8: return 40;
    case 9: return 45;
    case 17: return 47;
    case 11: return 50;
    case 12: return 55;
    case 13: return 60;
    case 15: return 65;
    case 127: return 127;
    default: return 200;
  }
}

const isNumber = (v) => {
  const t = typeNumber(v);
  return t === 1 || t === 16 || t === 18 || t === 19;
};

// A JS number for int32/double, else undefined (Long and Decimal128 need exact handling).
function smallNumber(v) {
  if (typeof v === 'number') return v;
  if (v._bsontype === 'Int32' || v._bsontype === 'Double') return v.value;
  return undefined;
}

// Exact representation: {nan}, {inf: ±1} or {c: BigInt, e: int} meaning c * 10^e.
function exact(v) {
  const small = smallNumber(v);
  if (small !== undefined) return exactDouble(small);
  if (v._bsontype === 'Long') return { c: BigInt(v.toString()), e: 0 };
  const s = v.toString();  // Decimal128
  if (s === 'NaN' || s === '-NaN') return { nan: true };
  if (s === 'Infinity') return { inf: 1 };
  if (s === '-Infinity') return { inf: -1 };
  const m = /^(-?)(\d+)(?:\.(\d+))?(?:E([+-]\d+))?$/.exec(s);
  const digits = m[2] + (m[3] || '');
  const e = (m[4] ? parseInt(m[4], 10) : 0) - (m[3] ? m[3].length : 0);
  const c = BigInt(digits);
  return { c: m[1] ? -c : c, e };
}

const kScratch = new DataView(new ArrayBuffer(8));
function exactDouble(d) {
  if (Number.isNaN(d)) return { nan: true };
  if (!Number.isFinite(d)) return { inf: d > 0 ? 1 : -1 };
  if (Number.isInteger(d)) return { c: BigInt(d), e: 0 };
  // d = mantissa * 2^exp exactly; with exp < 0 that is mantissa * 5^-exp * 10^exp.
  kScratch.setFloat64(0, d);
  const hi = kScratch.getUint32(0);
  const lo = kScratch.getUint32(4);
  const biased = (hi >>> 20) & 0x7ff;
  let mant = (BigInt(hi & 0xfffff) << 32n) | BigInt(lo);
  let exp;
  if (biased === 0) exp = -1074;
  else { mant |= 1n << 52n; exp = biased - 1075; }
  const c = mant * 5n ** BigInt(-exp);
  return { c: d < 0 ? -c : c, e: exp };
}

function cmpExact(a, b) {
  if (a.nan || b.nan) return a.nan && b.nan ? 0 : a.nan ? -1 : 1;
  if (a.inf || b.inf) {
    const x = a.inf || 0;
    const y = b.inf || 0;
    if (x === y) return 0;
    // A finite value sits between the two infinities.
    return x < y ? -1 : 1;
  }
  let { c: ca } = a;
  let { c: cb } = b;
  if (a.e > b.e) ca *= 10n ** BigInt(a.e - b.e);
  else if (b.e > a.e) cb *= 10n ** BigInt(b.e - a.e);
  return ca < cb ? -1 : ca > cb ? 1 : 0;
}

function compareNumbers(a, b) {
  const x = smallNumber(a);
  const y = smallNumber(b);
  if (x !== undefined && y !== undefined) {
    if (Number.isNaN(x) || Number.isNaN(y)) return Number.isNaN(x) && Number.isNaN(y) ? 0 : Number.isNaN(x) ? -1 : 1;
    return x < y ? -1 : x > y ? 1 : 0;
  }
  return cmpExact(exact(a), exact(b));
}

// Strings compare by UTF-8 bytes, which is code point order (not UTF-16 unit order).
function compareStrings(a, b) {
  const n = Math.min(a.length, b.length);
  for (let i = 0; i < n; i++) {
    const x = a.charCodeAt(i);
    const y = b.charCodeAt(i);
    if (x === y) continue;
    if (x < 0xd800 && y < 0xd800) return x < y ? -1 : 1;
    const cx = a.codePointAt(i);
    const cy = b.codePointAt(i);
    return cx < cy ? -1 : cx > cy ? 1 : compareStrings(a.slice(i + 1), b.slice(i + 1));
  }
  return a.length < b.length ? -1 : a.length > b.length ? 1 : 0;
}

function compareBytes(a, b) {
  return Buffer.compare(Buffer.from(a.buffer, a.byteOffset, a.byteLength), Buffer.from(b.buffer, b.byteOffset, b.byteLength));
}

function stringOf(v) {
  return typeof v === 'string' ? v : v.value;
}

// Total order over values as MongoDB compares them (no collation).
function compare(a, b) {
  const ta = typeNumber(a);
  const tb = typeNumber(b);
  const ca = canonical(ta);
  const cb = canonical(tb);
  if (ca !== cb) return ca < cb ? -1 : 1;
  switch (ca) {
    case 10: return compareNumbers(a, b);
    case 15: return compareStrings(stringOf(a), stringOf(b));
    case 20: return compareDocs(a, b);
    case 25: return compareArrays(a, b);
    case 30: {
      const la = a.position;
      const lb = b.position;
      if (la !== lb) return la < lb ? -1 : 1;
      if (a.sub_type !== b.sub_type) return a.sub_type < b.sub_type ? -1 : 1;
      return compareBytes(a.buffer.subarray(0, la), b.buffer.subarray(0, lb));
    }
    case 35: return compareBytes(a.id, b.id);
    case 40: return a === b ? 0 : a ? 1 : -1;
    case 45: {
      const x = a.getTime();
      const y = b.getTime();
      return x < y ? -1 : x > y ? 1 : 0;
    }
    case 47: {
      if (a.t !== b.t) return a.t < b.t ? -1 : 1;
      return a.i < b.i ? -1 : a.i > b.i ? 1 : 0;
    }
    case 50: return compareStrings(a.pattern, b.pattern) || compareStrings(a.options, b.options);
    case 60: return compareStrings(a.code, b.code);
    default: return 0;
  }
}

// Element by element: type bracket first, then field name, then value (BSONObj::woCompare).
function compareDocs(a, b) {
  const ia = a.entries();
  const ib = b.entries();
  for (;;) {
    const x = ia.next();
    const y = ib.next();
    if (x.done || y.done) return x.done && y.done ? 0 : x.done ? -1 : 1;
    const [ka, va] = x.value;
    const [kb, vb] = y.value;
    const ta = canonical(typeNumber(va));
    const tb = canonical(typeNumber(vb));
    if (ta !== tb) return ta < tb ? -1 : 1;
    const k = compareStrings(ka, kb);
    if (k) return k;
    const c = compare(va, vb);
    if (c) return c;
  }
}

function compareArrays(a, b) {
  const n = Math.min(a.length, b.length);
  for (let i = 0; i < n; i++) {
    const c = compare(a[i], b[i]);
    if (c) return c;
  }
  return a.length < b.length ? -1 : a.length > b.length ? 1 : 0;
}

const equals = (a, b) => compare(a, b) === 0;

function hex(bytes) {
  return Buffer.from(bytes.buffer, bytes.byteOffset, bytes.byteLength).toString('hex');
}

function numberKey(v) {
  const x = exact(v);
  if (x.nan) return 'n:NaN';
  if (x.inf) return x.inf > 0 ? 'n:Inf' : 'n:-Inf';
  let { c, e } = x;
  if (c === 0n) return 'n:0';
  if (e >= 0) return `n:${c * 10n ** BigInt(e)}`;
  while (e < 0 && c % 10n === 0n) { c /= 10n; e++; }
  return e === 0 ? `n:${c}` : `n:${c}e${e}`;
}

// A string that is equal for exactly the values `compare` finds equal.
function valueKey(v) {
  if (v === MISSING) return 'z';
  const t = typeNumber(v);
  switch (canonical(t)) {
    case -1: return 'min';
    case 0: return 'u';
    case 5: return 'z';
    case 10: {
      const s = smallNumber(v);
      if (s !== undefined && Number.isSafeInteger(s)) return `n:${s === 0 ? 0 : s}`;
      return numberKey(v);
    }
    case 15: return `s:${JSON.stringify(stringOf(v))}`;
    case 20: {
      const parts = [];
      for (const [k, x] of v) parts.push(`${canonical(typeNumber(x))}${JSON.stringify(k)}:${valueKey(x)}`);
      return `o{${parts.join(',')}}`;
    }
    case 25: return `a[${v.map(valueKey).join(',')}]`;
    case 30: return `b:${v.sub_type}:${hex(v.buffer.subarray(0, v.position))}`;
    case 35: return `i:${hex(v.id)}`;
    case 40: return v ? 'T' : 'F';
    case 45: return `d:${v.getTime()}`;
    case 47: return `t:${v.t}:${v.i}`;
    case 50: return `r:${JSON.stringify(v.pattern)}/${v.options}`;
    case 60: return `c:${JSON.stringify(v.code)}`;
    case 127: return 'max';
    default: return `?${t}`;
  }
}

// Stored documents are mutated in place by updates, so every copy handed out or taken in is
// deep for containers; BSON leaf values are immutable and shared.
function clone(v) {
  if (v instanceof Map) {
    const m = new Map();
    for (const [k, x] of v) m.set(k, clone(x));
    return m;
  }
  if (Array.isArray(v)) return v.map(clone);
  if (v instanceof Date) return new Date(v.getTime());
  return v;
}

// Shell-like rendering, used in error messages (duplicate keys, immutable _id).
function display(v) {
  if (v === MISSING || v === null) return 'null';
  if (v === EMPTY_ARRAY_KEY) return 'undefined';
  const t = typeNumber(v);
  switch (t) {
    case 2: return JSON.stringify(v);
    case 1: case 16: return String(smallNumber(v));
    case 18: return v.toString();
    case 19: return `${v.toString()}`;
    case 3: return v.size ? `{ ${[...v].map(([k, x]) => `${k}: ${display(x)}`).join(', ')} }` : '{}';
    case 4: return `[ ${v.map(display).join(', ')} ]`;
    case 5: return `BinData(${v.sub_type}, ${hex(v.buffer.subarray(0, v.position)).toUpperCase()})`;
    case 7: return `ObjectId('${v.toHexString()}')`;
    case 8: return String(v);
    case 9: return `new Date(${v.getTime()})`;
    case 17: return `Timestamp(${v.t}, ${v.i})`;
    case 11: return `/${v.pattern}/${v.options}`;
    case 14: return JSON.stringify(v.value);
    case -1: return 'MinKey';
    case 127: return 'MaxKey';
    default: return String(v);
  }
}

// Reads a command argument that must be a number, as a JS number.
function asNumber(v) {
  if (v === undefined || v === null) return undefined;
  if (typeof v === 'number') return v;
  if (typeof v === 'boolean') return undefined;
  const s = smallNumber(v);
  if (s !== undefined) return s;
  if (v._bsontype === 'Long') return v.toNumber();
  if (v._bsontype === 'Decimal128') return Number(v.toString());
  return undefined;
}

// Truthiness as MongoDB reads option flags (numbers, booleans).
function truthy(v) {
  if (v === undefined || v === null || v === MISSING) return false;
  if (typeof v === 'boolean') return v;
  const n = asNumber(v);
  if (n !== undefined) return n !== 0 && !Number.isNaN(n);
  return true;
}

const kInt32Min = -2147483648;
const kInt32Max = 2147483647;
const kInt64Min = -(2n ** 63n);
const kInt64Max = 2n ** 63n - 1n;

// $inc/$sum arithmetic: int32 widens to int64 on overflow, int64 to double, and any double
// makes the result a double. Decimal128 arithmetic is not implemented (refused by callers).
function add(a, b) {
  const ta = typeNumber(a);
  const tb = typeNumber(b);
  if (ta === 1 || tb === 1) return new Double(toDouble(a) + toDouble(b));
  if (ta === 16 && tb === 16) {
    const r = a.value + b.value;
    if (r >= kInt32Min && r <= kInt32Max) return new Int32(r);
    return Long.fromNumber(r);
  }
  const r = toBigInt(a) + toBigInt(b);
  if (r >= kInt64Min && r <= kInt64Max) return Long.fromBigInt(r);
  return new Double(toDouble(a) + toDouble(b));
}

function toDouble(v) {
  const s = smallNumber(v);
  if (s !== undefined) return s;
  return Number(v.toString());
}

function toBigInt(v) {
  const s = smallNumber(v);
  if (s !== undefined) return BigInt(s);
  return BigInt(v.toString());
}

function int32(n) {
  return new Int32(n);
}

module.exports = {
  MISSING, EMPTY_ARRAY_KEY, isDoc, typeNumber, canonical, kTypeAliases, kTypeNames, isNumber,
  compare, equals, valueKey, clone, display, asNumber, truthy, add, int32,
};
