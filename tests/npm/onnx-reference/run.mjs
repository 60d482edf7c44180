// Runs ONNX models through onnxruntime-web (WebAssembly) for the comparison tests of the OpenCV-backed
// sessions. Argument: a job file, a JSON list of {"model", "input", "dims", "output"}: the input is raw
// little-endian float32 fed as "x" with those dimensions; the first output is written raw to "output".
// Prints a JSON list with, per job, {"dims": [...]} or {"error": "..."}.
import { readFileSync, writeFileSync } from 'node:fs';
import * as ort from 'onnxruntime-web';

ort.env.wasm.numThreads = 1;
const jobs = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const answers = [];
for (const job of jobs) {
  try {
    const session = await ort.InferenceSession.create(readFileSync(job.model));
    const bytes = readFileSync(job.input);
    const data = new Float32Array(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength));
    const outputs = await session.run({ x: new ort.Tensor('float32', data, job.dims) });
    const first = outputs[session.outputNames[0]];
    writeFileSync(job.output, Buffer.from(first.data.buffer, first.data.byteOffset, first.data.byteLength));
    answers.push({ dims: first.dims });
    await session.release();
  } catch (e) {
    answers.push({ error: String(e && e.message ? e.message : e) });
  }
}
process.stdout.write(JSON.stringify(answers));
