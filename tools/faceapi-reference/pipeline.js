// Runs the package's own full pipeline on whole photographs: its default
// face detector (SSD MobileNet v1, minimum confidence 0.5), the 68-point
// landmarks, then expressions and age and gender on the faces that the
// package crops around the landmarks itself. Writes per face what the SDK's
// attribute measurement compares with (tools/face-descriptor-eval,
// attribute-eval).
//
// Usage: node pipeline.js MODEL_FOLDER OUTPUT.json PHOTO.png...
//   Each photograph is an 8-bit RGB PNG (attribute-eval prepare writes them).

const fs = require('fs');
const path = require('path');
const faceapi = require('@vladmandic/face-api/dist/face-api.node-wasm.js');
const { readPng } = require('./png');

const { tf } = faceapi;

const box = (b) => [b.x, b.y, b.width, b.height];

async function main() {
  const [modelFolder, outputFile, ...photos] = process.argv.slice(2);
  if (!modelFolder || !outputFile || photos.length === 0) {
    console.error('usage: node pipeline.js MODEL_FOLDER OUTPUT.json PHOTO.png...');
    process.exit(2);
  }
  await tf.setBackend('cpu');
  await tf.ready();
  const { nets } = faceapi;
  await nets.ssdMobilenetv1.loadFromDisk(modelFolder);
  await nets.faceLandmark68Net.loadFromDisk(modelFolder);
  await nets.faceExpressionNet.loadFromDisk(modelFolder);
  await nets.ageGenderNet.loadFromDisk(modelFolder);
  const options = new faceapi.SsdMobilenetv1Options({ minConfidence: 0.5 });

  const results = [];
  for (const photo of photos) {
    const image = readPng(photo);
    const input = tf.tensor4d(image.rgb, [1, image.height, image.width, 3], 'float32');
    const faces = await faceapi.detectAllFaces(input, options).withFaceLandmarks().withFaceExpressions()
      .withAgeAndGender();
    input.dispose();
    const entry = { file: path.basename(photo), width: image.width, height: image.height, faces: [] };
    for (const f of faces) {
      entry.faces.push({
        score: f.detection.score,
        detection: box(f.detection.box),
        // What the package crops for the expression and age-gender networks.
        aligned: box(f.alignedRect.box),
        landmarks: f.landmarks.positions.map((p) => [p.x, p.y]),
        age: f.age,
        gender: f.gender,
        genderProbability: f.genderProbability,
        expressions: f.expressions,
      });
    }
    results.push(entry);
    console.error(`${entry.file}: ${entry.faces.length} faces`);
  }
  const versions = { faceapi: faceapi.version, tfjs: tf.version_core, backend: tf.getBackend() };
  fs.writeFileSync(outputFile, `${JSON.stringify({ versions, photos: results }, null, 1)}\n`);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
