'use strict';
// Projection (inclusion, exclusion, dotted paths, MongoDB's refusals) and sort order across
// types, arrays and missing fields.

const test = require('node:test');
const assert = require('node:assert/strict');
const { Long, Binary, ObjectId } = require('mongodb');
const { setup } = require('../test-support/helpers');

const doc = { _id: 1, a: 1, b: { c: 2, d: 3 }, arr: [{ x: 1, y: 2 }, { x: 3 }, 5], e: 's' };

const projections = [
  ['inclusion implies _id', { a: 1 }, { _id: 1, a: 1 }],
  ['inclusion without _id', { a: 1, _id: 0 }, { a: 1 }],
  ['inclusion keeps document order', { e: 1, a: 1 }, { _id: 1, a: 1, e: 's' }],
  ['dotted inclusion', { 'b.c': 1 }, { _id: 1, b: { c: 2 } }],
  ['dotted inclusion through an array', { 'arr.x': 1 }, { _id: 1, arr: [{ x: 1 }, { x: 3 }] }],
  ['exclusion', { a: 0 }, { _id: 1, b: { c: 2, d: 3 }, arr: doc.arr, e: 's' }],
  ['dotted exclusion', { 'b.c': 0, arr: 0 }, { _id: 1, a: 1, b: { d: 3 }, e: 's' }],
  ['only _id excluded', { _id: 0 }, { a: 1, b: { c: 2, d: 3 }, arr: doc.arr, e: 's' }],
  ['exclusion inside inclusion', { a: 1, e: 0 }, [31254, /Cannot do exclusion on field e in inclusion projection/]],
  ['inclusion inside exclusion', { a: 0, e: 1 }, [31253, /Cannot do inclusion on field e in exclusion projection/]],
  ['path collision', { b: 1, 'b.c': 1 }, [31250, /Path collision/]],
  ['$slice is refused by name', { arr: { $slice: 1 } }, [238, /\$slice/]],
];

// Ascending order MongoDB gives these values: empty array, missing (as null), numbers (an
// array by its smallest element), strings, objects, binary, ObjectId, booleans, dates.
const sortDocs = [
  { _id: 'date', v: new Date(5) },
  { _id: 'true', v: true },
  { _id: 'oid', v: new ObjectId('000000000000000000000001') },
  { _id: 'bin', v: new Binary(Buffer.from([1]), 0) },
  { _id: 'obj', v: { x: 1 } },
  { _id: 'str', v: 'a' },
  { _id: 'long3', v: Long.fromNumber(3) },
  { _id: 'arr0to10', v: [0, 10] },
  { _id: 'dbl2.5', v: 2.5 },
  { _id: 'int1', v: 1 },
  { _id: 'missing' },
  { _id: 'empty', v: [] },
];

test('projection', async (t) => {
  const env = await setup();
  t.after(() => env.close());
  const c = env.db().collection('p');
  await c.insertOne(doc);
  for (const [name, projection, want] of projections) {
    await t.test(name, async () => {
      if (!Array.isArray(want)) {
        const got = await c.findOne({}, { projection });
        assert.deepEqual(got, want);
        assert.deepEqual(Object.keys(got), Object.keys(want));
        return;
      }
      const [code, text] = want;
      await assert.rejects(c.findOne({}, { projection }), (e) => e.code === code && text.test(e.message));
    });
  }

  await t.test('sort across types, ascending and descending', async () => {
    const s = env.db().collection('s');
    await s.insertMany(sortDocs);
    const asc = (await s.find({}).sort({ v: 1 }).toArray()).map((d) => d._id);
    assert.deepEqual(asc, ['empty', 'missing', 'arr0to10', 'int1', 'dbl2.5', 'long3', 'str', 'obj', 'bin', 'oid', 'true', 'date']);
    const desc = (await s.find({}).sort({ v: -1 }).toArray()).map((d) => d._id);
    assert.deepEqual(desc, ['date', 'true', 'oid', 'bin', 'obj', 'str', 'arr0to10', 'long3', 'dbl2.5', 'int1', 'missing', 'empty']);
  });

  await t.test('compound sort, skip and limit', async () => {
    const s = env.db().collection('s2');
    await s.insertMany([{ _id: 1, a: 1, b: 2 }, { _id: 2, a: 1, b: 1 }, { _id: 3, a: 0, b: 9 }, { _id: 4, b: 0 }]);
    const got = (await s.find({}).sort({ a: -1, b: 1 }).skip(1).limit(2).toArray()).map((d) => d._id);
    assert.deepEqual(got, [1, 3]);
    await assert.rejects(env.db().command({ find: 's2', sort: { a: 2 } }), (e) => e.code === 2 && /1 \(for ascending\) or -1/.test(e.message));
  });
});
