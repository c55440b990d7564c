'use strict';
// Collections and indexes: create, drop, dropDatabase, listCollections, createIndexes,
// listIndexes, dropIndexes.

const { Binary } = require('bson');
const crypto = require('crypto');
const { MongoError, codes } = require('../errors');
const { isDoc, display } = require('../values');
const { compileFilter } = require('../query');
const { parseSpec, sameKey, sameOptions } = require('../indexes');
const { checkDatabaseName } = require('../store');
const args = require('./args');

function create(ctx, db, body) {
  args.checkFields('create', body, [], ['capped', 'size', 'max', 'validator', 'validationLevel',
    'validationAction', 'viewOn', 'pipeline', 'storageEngine', 'indexOptionDefaults', 'timeseries',
    'expireAfterSeconds', 'clusteredIndex', 'changeStreamPreAndPostImages', 'autoIndexId', 'flags']);
  const name = args.collectionName('create', body, db);
  if (ctx.catalog.get(db, name)) throw new MongoError(codes.NamespaceExists, `Collection already exists. NS: ${db}.${name}`);
  ctx.catalog.getOrCreate(db, name);
  return new Map();
}

function drop(ctx, db, body) {
  args.checkFields('drop', body, []);
  const name = args.collectionName('drop', body, db);
  const c = ctx.catalog.get(db, name);
  if (!c) throw new MongoError(codes.NamespaceNotFound, 'ns not found');
  const nIndexesWas = c.indexes.size;
  ctx.catalog.drop(db, name);
  return new Map([['nIndexesWas', nIndexesWas], ['ns', `${db}.${name}`]]);
}

function dropDatabase(ctx, db, body) {
  args.checkFields('dropDatabase', body, []);
  checkDatabaseName(db);
  ctx.catalog.dropDatabase(db);
  return new Map([['dropped', db]]);
}

// A stable per-collection UUID for listCollections' info.uuid.
function collectionUuid(c) {
  if (!c.uuid) c.uuid = new Binary(crypto.randomBytes(16), Binary.SUBTYPE_UUID);
  return c.uuid;
}

function listCollections(ctx, db, body) {
  args.checkFields('listCollections', body, ['filter', 'nameOnly', 'authorizedCollections', 'cursor']);
  const filter = args.doc('listCollections', body, 'filter');
  const nameOnly = args.bool('listCollections', body, 'nameOnly');
  const cursorOpt = args.doc('listCollections', body, 'cursor');
  const pred = compileFilter(filter);
  const docs = [];
  for (const c of ctx.catalog.collections(db)) {
    const full = new Map([
      ['name', c.name],
      ['type', 'collection'],
      ['options', new Map()],
      ['info', new Map([['readOnly', false], ['uuid', collectionUuid(c)]])],
      ['idIndex', new Map([['v', 2], ['key', new Map([['_id', 1]])], ['name', '_id_']])],
    ]);
    if (!pred(full)) continue;
    docs.push(nameOnly ? new Map([['name', c.name], ['type', 'collection']]) : full);
  }
  const batchSize = cursorOpt ? args.number('listCollections.cursor', cursorOpt, 'batchSize') : undefined;
  return new Map([['cursor', ctx.cursors.first(`${db}.$cmd.listCollections`, docs, { batchSize })]]);
}

function listIndexes(ctx, db, body) {
  args.checkFields('listIndexes', body, ['cursor']);
  const name = args.collectionName('listIndexes', body, db);
  const c = ctx.catalog.get(db, name);
  if (!c) throw new MongoError(codes.NamespaceNotFound, `ns does not exist: ${db}.${name}`);
  const cursorOpt = args.doc('listIndexes', body, 'cursor');
  const batchSize = cursorOpt ? args.number('listIndexes.cursor', cursorOpt, 'batchSize') : undefined;
  const docs = [...c.indexes.values()].map((i) => i.describe());
  return new Map([['cursor', ctx.cursors.first(`${db}.$cmd.listIndexes.${name}`, docs, { batchSize })]]);
}

function describeSpec(def) {
  return display(def);
}

// All index definitions are checked against each other and the existing indexes before any is
// built, so a failing command creates none of them.
function createIndexes(ctx, db, body) {
  args.checkFields('createIndexes', body, ['indexes', 'commitQuorum'], ['ignoreUnknownIndexOptions']);
  const name = args.collectionName('createIndexes', body, db);
  const raw = args.array('createIndexes', body, 'indexes');
  if (!raw || raw.length === 0) throw new MongoError(codes.BadValue, 'Must specify at least one index to create');
  const existed = !!ctx.catalog.get(db, name);
  const c = ctx.catalog.get(db, name) || { indexes: new Map() };
  const before = c.indexes.size;
  const toBuild = [];
  for (const r of raw) {
    const def = parseSpec(r);
    const current = [...c.indexes.values()].map((i) => i.def).concat(toBuild);
    let duplicate = false;
    for (const other of current) {
      const sameName = other.get('name') === def.get('name');
      const keys = sameKey(other, def);
      const opts = sameOptions(other, def);
      if (sameName && keys && opts) { duplicate = true; break; }
      if (sameName && !keys) {
        throw new MongoError(codes.IndexKeySpecsConflict, `An existing index has the same name as the requested index. When index names are not specified, they are auto generated and can cause conflicts. Please refer to our documentation. Requested index: ${describeSpec(def)}, existing index: ${describeSpec(other)}`);
      }
      if (sameName) {
        throw new MongoError(codes.IndexOptionsConflict, `Index with name: ${def.get('name')} already exists with different options`);
      }
      if (keys) {
        throw new MongoError(codes.IndexOptionsConflict, `Index already exists with a different name: ${other.get('name')}`);
      }
    }
    if (!duplicate) toBuild.push(def);
  }
  const reply = new Map();
  if (toBuild.length === 0) {
    reply.set('numIndexesBefore', before).set('numIndexesAfter', before).set('note', 'all indexes already exist');
    return reply;
  }
  const coll = ctx.catalog.getOrCreate(db, name);
  const built = [];
  try {
    for (const def of toBuild) built.push(coll.addIndex(def).name);
  } catch (e) {
    for (const n of built) coll.indexes.delete(n);
    if (!existed) ctx.catalog.drop(db, name);
    throw e;
  }
  reply.set('createdCollectionAutomatically', !existed);
  reply.set('numIndexesBefore', existed ? before : 1).set('numIndexesAfter', coll.indexes.size);
  return reply;
}

function dropIndexes(ctx, db, body, conn, cmd = 'dropIndexes') {
  args.checkFields(cmd, body, ['index']);
  const name = args.collectionName(cmd, body, db);
  const c = ctx.catalog.get(db, name);
  if (!c) throw new MongoError(codes.NamespaceNotFound, `ns not found ${db}.${name}`);
  const which = body.get('index');
  const nIndexesWas = c.indexes.size;
  const dropOne = (n) => {
    if (n === '_id_') throw new MongoError(codes.InvalidOptions, 'cannot drop _id index');
    if (!c.indexes.has(n)) throw new MongoError(codes.IndexNotFound, `index not found with name [${n}]`);
  };
  let names;
  if (which === '*') {
    names = [...c.indexes.keys()].filter((n) => n !== '_id_');
  } else if (typeof which === 'string') {
    names = [which];
  } else if (Array.isArray(which)) {
    names = which.map((n) => {
      if (typeof n !== 'string') throw args.wrongType(cmd, 'index', n, 'string');
      return n;
    });
  } else if (isDoc(which)) {
    const found = [...c.indexes.values()].find((i) => sameKey(i.def, new Map([['key', which]])));
    if (!found) throw new MongoError(codes.IndexNotFound, `can't find index with key: ${display(which)}`);
    names = [found.name];
  } else {
    throw args.wrongType(cmd, 'index', which, 'string');
  }
  names.forEach(dropOne);
  for (const n of names) c.indexes.delete(n);
  return new Map([['nIndexesWas', nIndexesWas]]);
}

module.exports = {
  commands: {
    create: { run: create },
    drop: { run: drop },
    dropDatabase: { run: dropDatabase, collectionField: null },
    listCollections: { run: listCollections, collectionField: null },
    listIndexes: { run: listIndexes },
    createIndexes: { run: createIndexes },
    dropIndexes: { run: dropIndexes },
    deleteIndexes: { run: (ctx, db, body, conn) => dropIndexes(ctx, db, body, conn, 'deleteIndexes') },
  },
};
