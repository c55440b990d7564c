#!/usr/bin/env node
// Uploads that never end, with @grpc/grpc-js and gzip as the channel's default compression:
// STREAMS CreateFile streams from one API key, each sending the file information and then
// MESSAGES chunks of BYTES zero bytes (a few KiB each on the wire), and never closing.
//
//   node upload_flood.js --target 127.0.0.1:PORT --key API_KEY --source SOURCE_DIR
//        --streams N --messages N --bytes N [--local 127.0.0.2]
//
// Prints "flooding" once every message was handed to the channel, then waits to be killed.
'use strict';

const net = require('net');
const path = require('path');

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
for (const need of ['target', 'key', 'source', 'streams', 'messages', 'bytes']) {
  if (!args[need]) throw new Error(`missing --${need}`);
}
if (args.local) {
  // grpc-js has no option for the local address: its connections come from this one.
  const connect = net.connect;
  net.connect = (options, ...rest) =>
    typeof options === 'object' ? connect({ ...options, localAddress: args.local }, ...rest)
      : connect(options, ...rest);
}

const grpc = require('@grpc/grpc-js');
const protoLoader = require('@grpc/proto-loader');
const userDef = protoLoader.loadSync('vornal/user/v1/user_service.proto', {
  keepCase: true, longs: Number, enums: String, defaults: true,
  includeDirs: [path.join(args.source, 'proto')],
});
const User = grpc.loadPackageDefinition(userDef).vornal.user.v1.User;
const user = new User(args.target, grpc.credentials.createInsecure(), {
  'grpc.max_send_message_length': 8 << 20,
  'grpc.default_compression_algorithm': 2, // gzip
});
const md = new grpc.Metadata();
md.set('authorization', `Bearer ${args.key}`);

const chunk = Buffer.alloc(Number(args.bytes));
const calls = [];
for (let s = 0; s < Number(args.streams); s++) {
  const call = user.CreateFile(md, (err) => console.log(`ended ${s} ${err ? `${err.code} ${err.details}` : "ok"}`));
  call.write({ file_info: { filename: `flood-${s}.bin` } });
  for (let m = 0; m < Number(args.messages); m++) call.write({ chunk });
  calls.push(call);
}
console.log('flooding');
setInterval(() => {}, 1000);
