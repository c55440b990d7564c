'use strict';
// GridFS through the driver's GridFSBucket (its own index creation, chunk writes, sorted
// chunk reads, delete by id), and the devFailNext fault injection.

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { GridFSBucket } = require('mongodb');
const { setup, commandError } = require('../test-support/helpers');

async function upload(bucket, id, data) {
  await new Promise((resolve, reject) => {
    const s = bucket.openUploadStreamWithId(id, `${id}.bin`);
    s.on('error', reject).on('finish', resolve);
    s.end(data);
  });
}

async function download(bucket, id) {
  const parts = [];
  for await (const chunk of bucket.openDownloadStream(id)) parts.push(chunk);
  return Buffer.concat(parts);
}

test('GridFS and fault injection', async (t) => {
  const env = await setup();
  t.after(() => env.close());
  const db = env.db('files');

  await t.test('upload, download and delete a 1,000,001-byte file by string id', async () => {
    const bucket = new GridFSBucket(db);
    const data = crypto.randomBytes(1000001);
    await upload(bucket, 'file-1', data);
    assert.ok((await download(bucket, 'file-1')).equals(data));
    const files = await bucket.find({ _id: 'file-1' }).toArray();
    assert.equal(files[0].length, 1000001);
    assert.equal(await db.collection('fs.chunks').countDocuments({ files_id: 'file-1' }), 4);
    const chunkIndexes = await db.collection('fs.chunks').indexes();
    assert.ok(chunkIndexes.some((i) => i.unique && JSON.stringify(i.key) === '{"files_id":1,"n":1}'));
    const fileIndexes = await db.collection('fs.files').indexes();
    assert.ok(fileIndexes.some((i) => JSON.stringify(i.key) === '{"filename":1,"uploadDate":1}'));
    await upload(bucket, 'file-2', Buffer.from('small'));
    await bucket.delete('file-1');
    assert.equal(await db.collection('fs.chunks').countDocuments({ files_id: 'file-1' }), 0);
    await assert.rejects(download(bucket, 'file-1'), /FileNotFound|not found/i);
    assert.equal((await download(bucket, 'file-2')).toString(), 'small');
  });

  await t.test('devFailNext fails the next matching commands, then clears', async () => {
    const admin = env.db('admin');
    const c = db.collection('f');
    await c.insertOne({ _id: 1 });
    await admin.command({ devFailNext: { command: 'update', code: 2, times: 1, errmsg: 'boom' } });
    await assert.rejects(c.updateOne({ _id: 1 }, { $set: { a: 1 } }), (e) => e.code === 2 && e.message === 'boom');
    assert.equal((await c.updateOne({ _id: 1 }, { $set: { a: 1 } })).modifiedCount, 1);

    // skip lets the first matching command through; collection narrows the match.
    await admin.command({ devFailNext: { command: 'insert', code: 11600, skip: 1, collection: 'f' } });
    await db.collection('other').insertOne({});
    await c.insertOne({ _id: 2 });
    await assert.rejects(c.insertOne({ _id: 3 }), (e) => e.code === 11600 && e.codeName === 'InterruptedAtShutdown');
    await c.insertOne({ _id: 3 });

    await admin.command({ devFailNext: { command: 'find', times: 5 } });
    await admin.command({ devFailNext: { command: 'find', times: 0 } });
    assert.equal((await c.find().toArray()).length, 3);
    assert.equal((await commandError(db, { devFailNext: { command: 'find' } })).code, 13);
  });

  await t.test('a failed chunk write fails the upload', async () => {
    const bucket = new GridFSBucket(db, { bucketName: 'partial' });
    await env.db('admin').command({ devFailNext: { command: 'insert', collection: 'partial.chunks', skip: 1, code: 1 } });
    await assert.rejects(upload(bucket, 'p', crypto.randomBytes(600000)));
    assert.equal(await db.collection('partial.files').countDocuments(), 0);
  });
});
