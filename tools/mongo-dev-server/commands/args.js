'use strict';
// Reading command arguments with MongoDB's type errors, so that a malformed command is
// refused rather than read loosely.

const { MongoError, codes, unsupported } = require('../errors');
const { isDoc, typeNumber, kTypeNames, asNumber, truthy } = require('../values');
const { checkCollectionName } = require('../store');

const typeName = (v) => kTypeNames[typeNumber(v)] || typeof v;

function wrongType(cmd, field, v, expected) {
  return new MongoError(codes.TypeMismatch, `BSON field '${cmd}.${field}' is the wrong type '${typeName(v)}', expected type '${expected}'`);
}

function collectionName(cmd, body, db) {
  const v = body.get(cmd);
  if (typeof v !== 'string') {
    throw new MongoError(codes.InvalidNamespace, `collection name has invalid type ${typeName(v)}`);
  }
  checkCollectionName(db, v);
  return v;
}

function doc(cmd, body, field) {
  const v = body.get(field);
  if (v === undefined || v === null) return undefined;
  if (!isDoc(v)) throw wrongType(cmd, field, v, 'object');
  return v;
}

function array(cmd, body, field) {
  const v = body.get(field);
  if (v === undefined) return undefined;
  if (!Array.isArray(v)) throw wrongType(cmd, field, v, 'array');
  return v;
}

function number(cmd, body, field) {
  const v = body.get(field);
  if (v === undefined || v === null) return undefined;
  const n = asNumber(v);
  if (n === undefined) throw wrongType(cmd, field, v, 'long');
  return n;
}

function bool(cmd, body, field) {
  const v = body.get(field);
  if (v === undefined || v === null) return undefined;
  const t = typeNumber(v);
  if (t !== 8 && asNumber(v) === undefined) throw wrongType(cmd, field, v, 'bool');
  return truthy(v);
}

function string(cmd, body, field) {
  const v = body.get(field);
  if (v === undefined) return undefined;
  if (typeof v !== 'string') throw wrongType(cmd, field, v, 'string');
  return v;
}

// Fields every command may carry and the server does not act on here: sessions, cluster time,
// read preference and concern, write concern and time limits mean nothing to one in-memory
// process answering each command at once.
const kIgnored = new Set(['$db', 'lsid', '$clusterTime', '$readPreference', 'readConcern',
  'writeConcern', 'maxTimeMS', 'comment', '$client']);
// Fields that would change the meaning of any command and are not implemented.
const kRefusedEverywhere = new Set(['txnNumber', 'autocommit', 'startTransaction', 'apiVersion',
  'apiStrict', 'apiDeprecationErrors', 'collation', 'let', 'hint', 'encryptionInformation']);

// Refuses fields outside `allowed` (by name), as MongoDB's command parser does.
function checkFields(cmd, body, allowed, refused = []) {
  let first = true;
  for (const k of body.keys()) {
    if (first) { first = false; continue; }
    if (allowed.includes(k) || kIgnored.has(k)) continue;
    if (refused.includes(k) || kRefusedEverywhere.has(k)) throw unsupported(`option '${k}' of ${cmd}`);
    throw new MongoError(codes.Location40415, `BSON field '${cmd}.${k}' is an unknown field.`);
  }
}

module.exports = { collectionName, doc, array, number, bool, string, checkFields, wrongType, typeName };
