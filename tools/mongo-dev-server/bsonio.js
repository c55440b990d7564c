'use strict';
// BSON in and out. Documents are decoded into Maps (not plain objects) because a plain
// object moves integer-like keys ("10", "2") to the front, which would silently reorder
// stored fields; numbers stay wrapped (Int32, Double, Long) so that a value comes back with
// the BSON type it was stored with.

const bson = require('bson');
const { MongoError, codes } = require('./errors');

const { parseToElements, ByteUtils } = bson.onDemand;

// Replies carry batches of up to 16 MiB plus their envelope.
bson.setInternalBufferSize(64 * 1024 * 1024);

const kObject = 3;
const kArray = 4;
const kUndefined = 6;
const kDbPointer = 12;
const kCodeWithScope = 15;

function refuseType(type, name) {
  const what = { [kUndefined]: 'undefined', [kDbPointer]: 'dbPointer', [kCodeWithScope]: 'javascriptWithScope' }[type];
  throw new MongoError(codes.BadValue,
    `BSON type ${what} (field '${name}') is deprecated and not supported by the development server`);
}

// `plain` is bson's own decoding of the same bytes; it supplies the leaf values, and the
// element list supplies the order.
function toMap(bytes, offset, plain) {
  const out = new Map();
  for (const [type, nameOffset, nameLength, valueOffset] of parseToElements(bytes, offset)) {
    const name = ByteUtils.toUTF8(bytes, nameOffset, nameOffset + nameLength, true);
    if (type === kUndefined || type === kDbPointer || type === kCodeWithScope) refuseType(type, name);
    const value = plain[name];
    if (type === kObject) out.set(name, toMap(bytes, valueOffset, value));
    else if (type === kArray) out.set(name, toArray(bytes, valueOffset, value));
    else out.set(name, value);
  }
  return out;
}

function toArray(bytes, offset, plain) {
  const out = [];
  let i = 0;
  for (const [type, nameOffset, nameLength, valueOffset] of parseToElements(bytes, offset)) {
    if (type === kUndefined || type === kDbPointer || type === kCodeWithScope) {
      refuseType(type, ByteUtils.toUTF8(bytes, nameOffset, nameOffset + nameLength, true));
    }
    const value = plain[i];
    if (type === kObject) out.push(toMap(bytes, valueOffset, value));
    else if (type === kArray) out.push(toArray(bytes, valueOffset, value));
    else out.push(value);
    i++;
  }
  return out;
}

const kDecodeOptions = { promoteValues: false, promoteBuffers: false, bsonRegExp: true, validation: { utf8: true } };

// Decodes one document starting at `offset` of `bytes` (a Buffer); the caller has checked
// the length prefix against the frame.
function decode(bytes, offset = 0) {
  const size = bytes.readInt32LE(offset);
  const slice = bytes.subarray(offset, offset + size);
  let plain;
  try {
    plain = bson.deserialize(slice, kDecodeOptions);
  } catch (e) {
    throw new MongoError(codes.InvalidBSON, `invalid BSON: ${e.message}`);
  }
  return toMap(slice, 0, plain);
}

function encode(doc) {
  return bson.serialize(doc, { checkKeys: false, ignoreUndefined: true });
}

function encodedSize(doc) {
  return bson.calculateObjectSize(doc, { checkKeys: false, ignoreUndefined: true });
}

module.exports = { decode, encode, encodedSize, bson };
