#!/usr/bin/env node
// S3-compatible store for the upload tests: s3rver on 127.0.0.1.
//
//   node s3_peer.js <dir> <port> <bucket> <access-key> <secret-key>
//
// Keeps its objects under <dir>, accepts requests signed with the given key
// pair (version-2 signatures) and creates <bucket> before it listens (an empty
// <bucket> creates none). Prints "ready <port>" once it accepts connections;
// ends on SIGTERM or SIGINT.
//
// Two changes to s3rver 3.7.1, so that `s3cmd info` works against it as it does
// against a real store:
// - a bucket request whose path ends in "/" ("GET /bkt/?cors") is signed by
//   s3cmd over "/bkt/"; s3rver checks it over "/bkt" and answers
//   SignatureDoesNotMatch. The authentication keeps that "/".
// - the object ACL stub puts <Permission> beside <Grant> instead of inside
//   it, which s3cmd cannot read. It is answered with a well-formed owner
//   grant.
'use strict';

const path = require('path');

const [dir, portText, bucket, accessKey, secretKey] = process.argv.slice(2);
const port = Number(portText);
if (!dir || !Number.isInteger(port) || port <= 0 || bucket === undefined || !accessKey || !secretKey) {
  console.error('usage: s3_peer.js <dir> <port> <bucket> <access-key> <secret-key>');
  process.exit(2);
}

const lib = path.dirname(require.resolve('s3rver'));

// The authentication middleware is taken by the router when s3rver is first
// loaded, so it is replaced in the module cache before that.
const authPath = path.join(lib, 'middleware', 'authentication.js');
const authentication = require(authPath);
require.cache[authPath].exports = () => {
  const check = authentication();
  return async function authenticationKeepingSlash(ctx, next) {
    // Path-style bucket request ending in "/": s3rver builds the signed
    // resource as mountPath + "/" + bucket; as a virtual-host request it is
    // "/" + bucket + mountPath, which keeps the "/" for the check alone.
    const bucketOnly = ctx.params.bucket && !ctx.params.key && !ctx.state.vhost && ctx.path.endsWith('/');
    if (!bucketOnly) return check(ctx, next);
    const saved = ctx.mountPath;
    ctx.state.vhost = true;
    ctx.mountPath = '/';
    let restored = false;
    const restore = () => {
      if (restored) return;
      restored = true;
      ctx.state.vhost = false;
      ctx.mountPath = saved;
    };
    try {
      return await check(ctx, () => {
        restore();
        return next();
      });
    } finally {
      restore();
    }
  };
};

const S3rver = require('s3rver');
const objects = require(path.join(lib, 'controllers', 'object.js'));
const { DUMMY_ACCOUNT } = require(path.join(lib, 'models', 'account.js'));

objects.getObjectAcl = async function getObjectAcl(ctx) {
  ctx.body = {
    AccessControlPolicy: {
      '@': { xmlns: 'http://s3.amazonaws.com/doc/2006-03-01/' },
      Owner: { ID: DUMMY_ACCOUNT.id, DisplayName: DUMMY_ACCOUNT.displayName },
      AccessControlList: {
        Grant: {
          Grantee: {
            '@': {
              'xmlns:xsi': 'http://www.w3.org/2001/XMLSchema-instance',
              'xsi:type': 'CanonicalUser',
            },
            ID: DUMMY_ACCOUNT.id,
            DisplayName: DUMMY_ACCOUNT.displayName,
          },
          Permission: 'FULL_CONTROL',
        },
      },
    },
  };
};

// Only the test's key pair opens the store.
DUMMY_ACCOUNT.revokeAccessKey('S3RVER');
DUMMY_ACCOUNT.createKeyPair(accessKey, secretKey);

const server = new S3rver({
  address: '127.0.0.1',
  port,
  directory: dir,
  silent: false,
  configureBuckets: bucket ? [{ name: bucket }] : [],
});

server.run().then(
  address => console.log(`ready ${address.port}`),
  err => {
    console.error(`s3_peer: ${err.message}`);
    process.exit(1);
  },
);

const stop = () => server.close().then(() => process.exit(0), () => process.exit(0));
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
