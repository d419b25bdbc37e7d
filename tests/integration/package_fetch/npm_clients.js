// The storage vendor's Node.js SDK (ali-oss) and an S3 client (@aws-sdk/client-s3) against
// qxstore: GET, HEAD, range, PUT, multipart and a refused key. One line per check, "ok NAME" or
// "FAIL NAME: why"; the exit code is the number of failures.
// Usage: node npm_clients.js MODULES PORT BUCKET READ_ID READ_SECRET WRITE_ID WRITE_SECRET WORK
'use strict';
const path = require('path');
const fs = require('fs');
const [modules, port, bucket, readId, readSecret, writeId, writeSecret, work] = process.argv.slice(2);
const need = (name) => require(path.join(modules, 'node_modules', name));
const OSS = need('ali-oss');
const s3sdk = need('@aws-sdk/client-s3');

const endpoint = `http://127.0.0.1:${port}`;
let failures = 0;
async function check(name, body) {
  try {
    await body();
    console.log(`ok ${name}`);
  } catch (error) {
    failures += 1;
    console.log(`FAIL ${name}: ${error && (error.stack || error.message || error)}`);
  }
}
function expect(condition, what) {
  if (!condition) throw new Error(what);
}
async function refusedWith(promise, code) {
  try {
    await promise;
  } catch (error) {
    const got = error.code || error.name || (error.Code);
    expect(got === code, `refused with ${got}, not ${code}`);
    return;
  }
  throw new Error(`not refused (expected ${code})`);
}

const small = Buffer.from('package bytes for the vendor sdk');
const large = Buffer.alloc(350 * 1024);
for (let i = 0; i < large.length; i += 1) large[i] = (i * 7 + (i >> 9)) & 0xff;
const largeFile = path.join(work, 'large.bin');
fs.writeFileSync(largeFile, large);

async function aliOss() {
  const options = { endpoint, bucket, timeout: 20000 };
  const writer = new OSS({ ...options, accessKeyId: writeId, accessKeySecret: writeSecret });
  const reader = new OSS({ ...options, accessKeyId: readId, accessKeySecret: readSecret });
  const wrong = new OSS({ ...options, accessKeyId: readId, accessKeySecret: 'not-the-secret' });
  await check('ali-oss put', async () => {
    const result = await writer.put('qx/sdk/oss.BIN', small);
    expect(result.res.status === 200, `status ${result.res.status}`);
  });
  await check('ali-oss head', async () => {
    const result = await reader.head('qx/sdk/oss.BIN');
    expect(result.status === 200, `status ${result.status}`);
    expect(Number(result.res.headers['content-length']) === small.length, 'length');
  });
  await check('ali-oss get', async () => {
    const result = await reader.get('qx/sdk/oss.BIN');
    expect(Buffer.compare(result.content, small) === 0, 'content differs');
  });
  await check('ali-oss range', async () => {
    const result = await reader.get('qx/sdk/oss.BIN', { headers: { Range: 'bytes=8-12' } });
    expect(result.res.status === 206, `status ${result.res.status}`);
    expect(result.content.toString() === 'bytes', `content ${result.content}`);
  });
  await check('ali-oss multipart', async () => {
    await writer.multipartUpload('qx/sdk/oss-large.BIN', largeFile, { partSize: 100 * 1024 });
    const result = await reader.get('qx/sdk/oss-large.BIN');
    expect(Buffer.compare(result.content, large) === 0, 'content differs');
  });
  await check('ali-oss wrong secret refused', () => refusedWith(wrong.get('qx/sdk/oss.BIN'), 'SignatureDoesNotMatch'));
  await check('ali-oss read key may not write', () => refusedWith(reader.put('qx/sdk/no.BIN', small), 'AccessDenied'));
}

async function awsS3() {
  const client = (id, secret) => new s3sdk.S3Client({
    endpoint,
    region: 'us-east-1',
    forcePathStyle: true,
    credentials: { accessKeyId: id, secretAccessKey: secret },
    requestChecksumCalculation: 'WHEN_REQUIRED',
    responseChecksumValidation: 'WHEN_REQUIRED',
    maxAttempts: 1,
  });
  const writer = client(writeId, writeSecret);
  const reader = client(readId, readSecret);
  const wrong = client(readId, 'not-the-secret');
  const Key = 'qx/sdk/s3.BIN';
  await check('s3 put', async () => {
    await writer.send(new s3sdk.PutObjectCommand({ Bucket: bucket, Key, Body: small }));
  });
  await check('s3 head', async () => {
    const result = await reader.send(new s3sdk.HeadObjectCommand({ Bucket: bucket, Key }));
    expect(result.ContentLength === small.length, `length ${result.ContentLength}`);
  });
  await check('s3 get', async () => {
    const result = await reader.send(new s3sdk.GetObjectCommand({ Bucket: bucket, Key }));
    expect(Buffer.compare(Buffer.from(await result.Body.transformToByteArray()), small) === 0, 'content differs');
  });
  await check('s3 range', async () => {
    const result = await reader.send(new s3sdk.GetObjectCommand({ Bucket: bucket, Key, Range: 'bytes=8-12' }));
    expect(Buffer.from(await result.Body.transformToByteArray()).toString() === 'bytes', 'content');
  });
  await check('s3 multipart', async () => {
    const LargeKey = 'qx/sdk/s3-large.BIN';
    const started = await writer.send(new s3sdk.CreateMultipartUploadCommand({ Bucket: bucket, Key: LargeKey }));
    const parts = [];
    for (let offset = 0, number = 1; offset < large.length; offset += 100 * 1024, number += 1) {
      const part = await writer.send(new s3sdk.UploadPartCommand({
        Bucket: bucket, Key: LargeKey, UploadId: started.UploadId, PartNumber: number,
        Body: large.subarray(offset, Math.min(large.length, offset + 100 * 1024)),
      }));
      parts.push({ ETag: part.ETag, PartNumber: number });
    }
    await writer.send(new s3sdk.CompleteMultipartUploadCommand({
      Bucket: bucket, Key: LargeKey, UploadId: started.UploadId, MultipartUpload: { Parts: parts },
    }));
    const result = await reader.send(new s3sdk.GetObjectCommand({ Bucket: bucket, Key: LargeKey }));
    expect(Buffer.compare(Buffer.from(await result.Body.transformToByteArray()), large) === 0, 'content differs');
  });
  await check('s3 wrong secret refused', () =>
    refusedWith(wrong.send(new s3sdk.GetObjectCommand({ Bucket: bucket, Key })), 'SignatureDoesNotMatch'));
  await check('s3 read key may not write', () =>
    refusedWith(reader.send(new s3sdk.PutObjectCommand({ Bucket: bucket, Key: 'qx/sdk/no.BIN', Body: small })),
      'AccessDenied'));
}

(async () => {
  await aliOss();
  await awsS3();
  process.exit(failures);
})();
