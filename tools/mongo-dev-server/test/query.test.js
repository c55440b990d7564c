'use strict';
// Query operators over every BSON type the services store, with MongoDB's rules for numbers
// across types, null versus missing, arrays and dotted paths.

const test = require('node:test');
const assert = require('node:assert/strict');
const { Int32, Long, Double, Decimal128, Binary } = require('mongodb');
const { setup } = require('../test-support/helpers');

const docs = [
  { _id: 1, n: new Int32(5) },
  { _id: 2, n: new Double(5) },
  { _id: 3, n: Long.fromNumber(5) },
  { _id: 4, n: Decimal128.fromString('5.0') },
  { _id: 5, n: new Double(5.5) },
  { _id: 6, n: null },
  { _id: 7 },
  { _id: 8, n: [1, 5, 9] },
  { _id: 9, n: '5' },
  { _id: 10, n: { a: 1, b: 2 } },
  { _id: 11, n: [[5], 6] },
  { _id: 12, tags: ['a', 'b'], sub: [{ x: 1, y: 'p' }, { x: 2, y: 'q' }] },
  { _id: 13, bin: new Binary(Buffer.from([1, 2]), 0) },
  { _id: 14, d: new Date(1000) },
  { _id: 15, big: Long.fromString('9007199254740993') },
];
const all = docs.map((d) => d._id);
const except = (...ids) => all.filter((i) => !ids.includes(i));

const cases = [
  ['number equality across int32, double, int64 and decimal128, and array elements', { n: 5 }, [1, 2, 3, 4, 8]],
  ['$eq with a double', { n: { $eq: 5.5 } }, [5]],
  ['null matches null and missing', { n: null }, [6, 7, 12, 13, 14, 15]],
  ['$ne null', { n: { $ne: null } }, except(6, 7, 12, 13, 14, 15)],
  ['$exists false', { n: { $exists: false } }, [7, 12, 13, 14, 15]],
  ['$gt stays within numbers', { n: { $gt: 5 } }, [5, 8, 11]],
  ['$lte reaches array elements', { n: { $lte: 5 } }, [1, 2, 3, 4, 8]],
  ['$gte on strings', { n: { $gte: '5' } }, [9]],
  ['$in', { n: { $in: [5.5, '5'] } }, [5, 9]],
  ['$nin with null excludes missing', { n: { $nin: [5, null] } }, [5, 9, 10, 11]],
  ['whole-array equality', { n: [1, 5, 9] }, [8]],
  ['array element that is an array', { n: [5] }, [11]],
  ['document equality is field-order sensitive', { n: { a: 1, b: 2 } }, [10]],
  ['document equality, other order', { n: { b: 2, a: 1 } }, []],
  ['dotted path into a document', { 'n.a': 1 }, [10]],
  ['dotted path through an array of documents', { 'sub.x': 2 }, [12]],
  ['positional path', { 'sub.1.y': 'q' }, [12]],
  ['$all over a dotted path', { 'sub.y': { $all: ['p', 'q'] } }, [12]],
  ['array contains', { tags: 'a' }, [12]],
  ['$size', { n: { $size: 3 } }, [8]],
  ['$elemMatch on documents', { sub: { $elemMatch: { x: 2, y: 'q' } } }, [12]],
  ['$elemMatch needs one element for all', { sub: { $elemMatch: { x: 1, y: 'q' } } }, []],
  ['$elemMatch on values', { n: { $elemMatch: { $gt: 8 } } }, [8]],
  ['$type long', { n: { $type: 'long' } }, [3]],
  ['$type number', { n: { $type: 'number' } }, [1, 2, 3, 4, 5, 8, 11]],
  ['$type array', { n: { $type: 'array' } }, [8, 11]],
  ['$type by code', { n: { $type: 16 } }, [1, 8, 11]],
  ['$not', { n: { $not: { $gt: 5 } } }, except(5, 8, 11)],
  ['$or', { $or: [{ n: 5.5 }, { tags: 'b' }] }, [5, 12]],
  ['$nor', { $nor: [{ n: { $exists: true } }] }, [7, 12, 13, 14, 15]],
  ['$and', { $and: [{ n: { $gte: 5 } }, { n: { $lt: 6 } }] }, [1, 2, 3, 4, 5, 8]],
  ['binary subtype 0 equality', { bin: new Binary(Buffer.from([1, 2]), 0) }, [13]],
  ['binary of another subtype differs', { bin: new Binary(Buffer.from([1, 2]), 4) }, []],
  ['date equality', { d: new Date(1000) }, [14]],
  ['date range', { d: { $gt: new Date(0) } }, [14]],
  ['int64 beyond 2^53 compares exactly with a double', { big: { $gt: 9007199254740992 } }, [15]],
  ['int64 beyond 2^53 is not equal to the nearest double', { big: 9007199254740992 }, []],
  ['empty filter', {}, all],
];

test('query operators', async (t) => {
  const env = await setup();
  t.after(() => env.close());
  const c = env.db().collection('q');
  await c.insertMany(docs);
  for (const [name, filter, ids] of cases) {
    await t.test(name, async () => {
      const got = (await c.find(filter, { projection: { _id: 1 } }).toArray()).map((d) => d._id);
      assert.deepEqual(got.sort((a, b) => a - b), ids);
    });
  }

  await t.test('bad filters are refused with MongoDB codes', async () => {
    for (const [filter, code, text] of [
      [{ n: { $foo: 1 } }, 2, /unknown operator: \$foo/],
      [{ $foo: 1 }, 2, /unknown top level operator: \$foo/],
      [{ $or: [] }, 2, /\$or must be a nonempty array/],
      [{ n: { $size: -1 } }, 2, /\$size/],
    ]) {
      await assert.rejects(c.find(filter).toArray(), (e) => e.code === code && text.test(e.message));
    }
  });
});
