// Runs the original face-api networks (the package's own code and weights,
// on TensorFlow.js's pure JavaScript CPU backend) on square face crops and
// writes their raw outputs as JSON, for comparison with our converted
// networks on the same input tensors.
//
// Usage: node reference.js MODEL_FOLDER OUTPUT.json CROP.png...
//   CROP names ending in _150.png go to the recognition network, those
//   ending in _112.png to the landmark, expression and age-gender networks.
//   Each crop must already have the network's input size, so the package
//   neither pads nor resizes it.

const fs = require('fs');
const path = require('path');
const zlib = require('zlib');
const faceapi = require('@vladmandic/face-api/dist/face-api.node-wasm.js');

const { tf } = faceapi;

// 8-bit RGB or RGBA PNG without interlacing -> { width, height, rgb }.
function readPng(file) {
  const data = fs.readFileSync(file);
  if (data.readUInt32BE(0) !== 0x89504e47) throw new Error(`${file}: not a PNG`);
  let offset = 8;
  let width = 0; let height = 0; let channels = 0;
  const idat = [];
  while (offset < data.length) {
    const length = data.readUInt32BE(offset);
    const type = data.toString('ascii', offset + 4, offset + 8);
    const body = data.subarray(offset + 8, offset + 8 + length);
    if (type === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      const depth = body[8]; const colour = body[9]; const interlace = body[12];
      if (depth !== 8 || (colour !== 2 && colour !== 6) || interlace !== 0) throw new Error(`${file}: unsupported PNG`);
      channels = colour === 2 ? 3 : 4;
    } else if (type === 'IDAT') {
      idat.push(body);
    } else if (type === 'IEND') {
      break;
    }
    offset += 12 + length;
  }
  const raw = zlib.inflateSync(Buffer.concat(idat));
  const stride = width * channels;
  const pixels = Buffer.alloc(height * stride);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let x = 0; x < stride; x++) {
      const a = x >= channels ? pixels[y * stride + x - channels] : 0;
      const b = y > 0 ? pixels[(y - 1) * stride + x] : 0;
      const c = x >= channels && y > 0 ? pixels[(y - 1) * stride + x - channels] : 0;
      let v = line[x];
      if (filter === 1) v += a;
      else if (filter === 2) v += b;
      else if (filter === 3) v += (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c; const pa = Math.abs(p - a); const pb = Math.abs(p - b); const pc = Math.abs(p - c);
        v += pa <= pb && pa <= pc ? a : (pb <= pc ? b : c);
      } else if (filter !== 0) throw new Error(`${file}: bad PNG filter`);
      pixels[y * stride + x] = v & 0xff;
    }
  }
  const rgb = new Float32Array(width * height * 3);
  for (let i = 0; i < width * height; i++) for (let k = 0; k < 3; k++) rgb[i * 3 + k] = pixels[i * channels + k];
  return { width, height, rgb };
}

async function values(tensor) {
  const out = Array.from(await tensor.data());
  tensor.dispose();
  return out;
}

async function main() {
  const [modelFolder, outputFile, ...crops] = process.argv.slice(2);
  if (!modelFolder || !outputFile || crops.length === 0) {
    console.error('usage: node reference.js MODEL_FOLDER OUTPUT.json CROP.png...');
    process.exit(2);
  }
  await tf.setBackend('cpu');
  await tf.ready();
  const nets = faceapi.nets;
  await nets.faceRecognitionNet.loadFromDisk(modelFolder);
  await nets.faceLandmark68Net.loadFromDisk(modelFolder);
  await nets.faceExpressionNet.loadFromDisk(modelFolder);
  await nets.ageGenderNet.loadFromDisk(modelFolder);

  const results = [];
  for (const crop of crops) {
    const image = readPng(crop);
    const input = tf.tensor4d(image.rgb, [1, image.height, image.width, 3], 'float32');
    const netInput = await faceapi.toNetInput(input);
    const entry = { file: path.basename(crop), size: image.width };
    if (image.width === 150 && image.height === 150) {
      entry.recognition = await values(nets.faceRecognitionNet.forwardInput(netInput));
    } else if (image.width === 112 && image.height === 112) {
      // The landmark network's raw output, before the package maps it back
      // to the uncropped image.
      entry.landmark68 = await values(nets.faceLandmark68Net.runNet(netInput));
      entry.expression = await values(nets.faceExpressionNet.forwardInput(netInput));
      const { age, gender } = nets.ageGenderNet.forwardInput(netInput);
      entry.agegender = [...await values(age), ...await values(gender)];
    } else {
      throw new Error(`${crop}: expected a 150 x 150 or 112 x 112 crop`);
    }
    input.dispose();
    results.push(entry);
  }
  const versions = { faceapi: faceapi.version, tfjs: tf.version_core, backend: tf.getBackend() };
  fs.writeFileSync(outputFile, `${JSON.stringify({ versions, crops: results }, null, 1)}\n`);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
