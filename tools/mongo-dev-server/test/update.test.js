'use strict';
// Update operators, one case per row: the stored document, the update, and the document
// after it (compared with exact BSON types) or the error code and a word the message names.

const test = require('node:test');
const assert = require('node:assert/strict');
const { Int32, Long, Double, BSON } = require('mongodb');
const { setup } = require('../test-support/helpers');

// Exact comparison: same BSON bytes (types and field order).
const bytes = (d) => BSON.serialize(d).toString('hex');

const cases = [
  ['$set creates nested documents', {}, { $set: { 'a.b': 1 } }, { a: { b: 1 } }],
  ['$set pads an array with nulls', { a: [1, 2] }, { $set: { 'a.3': 9 } }, { a: [1, 2, null, 9] }],
  ['$set keeps the field position', { a: 1, b: 2 }, { $set: { a: 3 } }, { a: 3, b: 2 }],
  ['$set through a scalar', { a: 1 }, { $set: { 'a.b': 1 } }, [28, /Cannot create field 'b'/]],
  ['$unset', { a: 1, b: 2 }, { $unset: { a: '' } }, { b: 2 }],
  ['$unset of an array element leaves null', { a: [1, 2] }, { $unset: { 'a.0': 1 } }, { a: [null, 2] }],
  ['$inc int32 stays int32', { n: new Int32(1) }, { $inc: { n: new Int32(2) } }, { n: new Int32(3) }],
  ['$inc int32 overflow widens to int64', { n: new Int32(2147483647) }, { $inc: { n: new Int32(1) } }, { n: Long.fromNumber(2147483648) }],
  ['$inc with a double gives a double', { n: new Int32(1) }, { $inc: { n: new Double(0.5) } }, { n: new Double(1.5) }],
  ['$inc int64 with int32 gives int64', { n: Long.fromNumber(1) }, { $inc: { n: new Int32(1) } }, { n: Long.fromNumber(2) }],
  ['$inc of a missing field sets it', {}, { $inc: { n: Long.fromNumber(5) } }, { n: Long.fromNumber(5) }],
  ['$inc on a string', { n: 'x' }, { $inc: { n: 1 } }, [14, /non-numeric/]],
  ['$addToSet with $each', { t: ['a'] }, { $addToSet: { t: { $each: ['a', 'b', 'b'] } } }, { t: ['a', 'b'] }],
  ['$addToSet compares numbers across types', { t: [new Int32(1)] }, { $addToSet: { t: new Double(1) } }, { t: [new Int32(1)] }],
  ['$addToSet on a missing field', {}, { $addToSet: { t: 'x' } }, { t: ['x'] }],
  ['$addToSet on a scalar', { t: 1 }, { $addToSet: { t: 2 } }, [2, /non-array/]],
  ['$push', { t: [1] }, { $push: { t: 2 } }, { t: [1, 2] }],
  ['$push with $each', { t: [1] }, { $push: { t: { $each: [2, 3] } } }, { t: [1, 2, 3] }],
  ['$pull a value', { t: [1, 2, 1, 3] }, { $pull: { t: 1 } }, { t: [2, 3] }],
  ['$pull by condition', { t: [1, 5, 7] }, { $pull: { t: { $gte: 5 } } }, { t: [1] }],
  ['$pull documents by query', { t: [{ a: 1, b: 1 }, { a: 2 }] }, { $pull: { t: { a: 1 } } }, { t: [{ a: 2 }] }],
  ['$rename', { a: 1, b: 2 }, { $rename: { a: 'c' } }, { b: 2, c: 1 }],
  ['$rename into a nested field', { a: 1 }, { $rename: { a: 'x.y' } }, { x: { y: 1 } }],
  ['$rename of a missing field', { b: 1 }, { $rename: { a: 'c' } }, { b: 1 }],
  ['$setOnInsert is ignored on update', { a: 1 }, { $setOnInsert: { b: 1 }, $set: { a: 2 } }, { a: 2 }],
  ['several operators at once', { n: new Int32(1), z: 1 }, { $set: { a: 1 }, $inc: { n: new Int32(1) }, $unset: { z: 1 } }, { n: new Int32(2), a: 1 }],
  ['two operators on one path', { a: 1 }, { $set: { a: 2 }, $inc: { a: 1 } }, [40, /conflict/]],
  ['paths with a common prefix', {}, { $set: { a: 1, 'a.b': 2 } }, [40, /conflict/]],
  ['changing _id', {}, { $set: { _id: 99 } }, [66, /immutable field '_id'/]],
  ['unknown modifier', {}, { $foo: { a: 1 } }, [9, /\$foo/]],
  ['operator beside a field', {}, { $set: { a: 1 }, b: 2 }, [9, /Unknown modifier: b/]],
  // MongoDB 5.0 and later store field names that hold "." (interface names such as
  // "eth0.100") at any depth, in updates as in inserts.
  ['$set of a document whose keys hold "."', {}, { $set: { ipv4AddrByInterface: { 'eth0.100': ['10.0.0.2'], eth0: [] } } },
    { ipv4AddrByInterface: { 'eth0.100': ['10.0.0.2'], eth0: [] } }],
  ['$set of dotted keys inside a list', { oem: [] }, { $set: { oem: [{ 'vendor.id': 1 }] } }, { oem: [{ 'vendor.id': 1 }] }],
  ['$push of a document whose keys hold "."', { t: [] }, { $push: { t: { 'a.b': 1 } } }, { t: [{ 'a.b': 1 }] }],
  ['$set through a dotted path still splits it', {}, { $set: { 'eth0.100': 1 } }, { eth0: { 100: 1 } }],
  ['$mul is refused by name', { a: 1 }, { $mul: { a: 2 } }, [238, /\$mul/]],
  ['$push $slice is refused by name', { t: [] }, { $push: { t: { $each: [1], $slice: 1 } } }, [238, /\$slice/]],
  ['positional $ is refused by name', { t: [1] }, { $set: { 't.$': 2 } }, [238, /positional/]],
];

test('update operators', async (t) => {
  const env = await setup();
  t.after(() => env.close());
  const c = env.db().collection('u');
  let id = 0;
  for (const [name, before, update, after] of cases) {
    await t.test(name, async () => {
      const _id = ++id;
      await c.insertOne({ _id, ...before });
      if (Array.isArray(after)) {
        const [code, text] = after;
        await assert.rejects(c.updateOne({ _id }, update), (e) => e.code === code && text.test(e.message));
        const still = await c.findOne({ _id }, { promoteValues: false });
        assert.equal(bytes(still), bytes({ _id: new Int32(_id), ...before }), 'failed update changed nothing');
        return;
      }
      await c.updateOne({ _id }, update);
      const got = await c.findOne({ _id }, { promoteValues: false });
      assert.equal(bytes(got), bytes({ _id: new Int32(_id), ...after }));
    });
  }

  await t.test('a replacement stores nested keys that hold "." and replaces them', async () => {
    await c.insertOne({ _id: 'rep', ipv4AddrByInterface: { 'eth0.100': ['10.0.0.2'] } });
    const replacement = { name: 'd', ipv4AddrByInterface: { 'eth0.200': ['10.0.0.3'], 'br0.1': [] }, oem: [{ 'x.y': true }] };
    const r = await c.replaceOne({ _id: 'rep' }, replacement);
    assert.equal(r.modifiedCount, 1);
    const got = await c.findOne({ _id: 'rep' }, { promoteValues: false });
    assert.equal(bytes(got), bytes({ _id: 'rep', ...replacement }));
    // The stored spelling is reached only through an exact match of the enclosing document.
    assert.equal(await c.countDocuments({ ipv4AddrByInterface: replacement.ipv4AddrByInterface }), 1);
  });

  await t.test('$currentDate sets a date or a timestamp', async () => {
    await c.insertOne({ _id: 'cd' });
    const before = Date.now();
    await c.updateOne({ _id: 'cd' }, { $currentDate: { d: true, ts: { $type: 'timestamp' } } });
    const got = await c.findOne({ _id: 'cd' });
    assert.ok(got.d instanceof Date && got.d.getTime() >= before - 1000);
    assert.equal(got.ts._bsontype, 'Timestamp');
  });
});
