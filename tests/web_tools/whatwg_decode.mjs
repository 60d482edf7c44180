// Node's TextDecoder (the WHATWG Encoding Standard as V8 and ICU build it) as the reference for the label
// table and the decoders: reads {labels, samples} from the JSON file named by the first argument and prints
// {labels: {label: encoding or null}, decoded: [text or null]}.
import { readFileSync } from 'node:fs';

const input = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const labels = {};
for (const label of input.labels) {
  try {
    labels[label] = new TextDecoder(label).encoding;
  } catch {
    labels[label] = null;  // the replacement encoding cannot be constructed
  }
}
const decoded = input.samples.map(({ encoding, hex }) => {
  try {
    return new TextDecoder(encoding, { ignoreBOM: true }).decode(Buffer.from(hex, 'hex'));
  } catch {
    return null;
  }
});
process.stdout.write(JSON.stringify({ labels, decoded }));
