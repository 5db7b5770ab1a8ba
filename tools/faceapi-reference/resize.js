// Writes the reference fixture of the `resize` layer: TensorFlow.js's own
// tf.image.resizeBilinear, called as the face-api package calls it (no
// aligned corners, no half-pixel centres), on the pinned TensorFlow.js's
// CPU backend, over small made-up tensors.
//
// Usage: node resize.js OUTPUT.json
//   Input element (row r, col c, channel k) of every case is
//   ((r * 131 + c * 71 + k * 37) % 256) / 4, the same formula the test uses.

const fs = require('fs');
const faceapi = require('@vladmandic/face-api/dist/face-api.node-wasm.js');

const { tf } = faceapi;

// name, input rows, cols, channels, output rows, cols. 43 -> 28 is the
// ratio of the complex-attribute network's 172 -> 112.
const CASES = [
  ['framing', 43, 43, 2, 28, 28],
  ['down', 9, 7, 1, 5, 4],
  ['up', 5, 4, 2, 13, 11],
  ['one_row', 6, 5, 1, 1, 3],
];

async function main() {
  const [outputFile] = process.argv.slice(2);
  if (!outputFile) {
    console.error('usage: node resize.js OUTPUT.json');
    process.exit(2);
  }
  await tf.setBackend('cpu');
  await tf.ready();
  const cases = [];
  for (const [name, rows, cols, channels, outRows, outCols] of CASES) {
    const values = new Float32Array(rows * cols * channels);
    for (let r = 0; r < rows; r++) {
      for (let c = 0; c < cols; c++) {
        for (let k = 0; k < channels; k++) values[(r * cols + c) * channels + k] = ((r * 131 + c * 71 + k * 37) % 256) / 4;
      }
    }
    const input = tf.tensor4d(values, [1, rows, cols, channels]);
    const resized = tf.image.resizeBilinear(input, [outRows, outCols], false, false);
    // Row-major rows x cols x channels, as TensorFlow.js holds it.
    const output = Array.from(await resized.data());
    input.dispose();
    resized.dispose();
    cases.push({ name, rows, cols, channels, outRows, outCols, output });
  }
  const versions = { tfjs: tf.version_core, backend: tf.getBackend() };
  fs.writeFileSync(outputFile, `${JSON.stringify({ versions, cases })}\n`);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
