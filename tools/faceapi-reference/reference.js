// Runs the package's own networks (the package's own code and weights,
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
const faceapi = require('@vladmandic/face-api/dist/face-api.node-wasm.js');
const { readPng } = require('./png');

const { tf } = faceapi;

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
