// Checks records the encoders wrote against docs/schema/wire.schema.json with ajv, and makes
// the variants of each record that the schema refuses, for the decoders to refuse too.
//   node check_wire_schema.mjs <ajv module dir> <schema> <samples.json> <out.json>
// samples.json: [{"def": "TaskRecord", "text": "<json>"}, ...]
// out.json: {"invalid": [{def, text, errors}], "refused": [{def, text, change}], "enums": {name: [values]}}
import { readFileSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";

const [ajvDir, schemaPath, samplesPath, outPath] = process.argv.slice(2);
const require = createRequire(path.join(ajvDir, "noop.js"));
const Ajv2020 = require("ajv/dist/2020").default;

const schema = JSON.parse(readFileSync(schemaPath, "utf8"));
const ajv = new Ajv2020({ strict: true, allErrors: false });
ajv.addSchema(schema);
const validators = new Map();
const validatorOf = (def) => {
  if (!validators.has(def)) validators.set(def, ajv.getSchema(`${schema.$id}#/$defs/${def}`));
  const v = validators.get(def);
  if (!v) throw new Error(`no $defs entry ${def}`);
  return v;
};

// Values of every other JSON type, an unknown enumeration text, and texts an identifier
// pattern refuses.
const replacements = [null, 12345, 1.5, -1, "zz-unknown", "", "-x", true, false, [], {}, ["x"], { x: 1 }];

function* variants(value, where = "") {
  if (Array.isArray(value)) {
    if (value.length > 0) {
      for (const r of replacements) yield [`${where}[0] = ${JSON.stringify(r)}`, [r, ...value.slice(1)]];
      for (const [change, inner] of variants(value[0], `${where}[0]`)) yield [change, [inner, ...value.slice(1)]];
      yield [`${where} + copy of [0]`, [...value, value[0]]];
    }
    return;
  }
  if (value === null || typeof value !== "object") return;
  for (const key of Object.keys(value)) {
    const { [key]: removed, ...rest } = value;
    yield [`${where}.${key} removed`, rest];
    for (const r of replacements) yield [`${where}.${key} = ${JSON.stringify(r)}`, { ...value, [key]: r }];
    for (const [change, inner] of variants(value[key], `${where}.${key}`)) yield [change, { ...value, [key]: inner }];
  }
}

const samples = JSON.parse(readFileSync(samplesPath, "utf8"));
const out = { invalid: [], refused: [], enums: {} };
for (const { def, text } of samples) {
  const validate = validatorOf(def);
  const record = JSON.parse(text);
  if (!validate(record)) {
    out.invalid.push({ def, text, errors: ajv.errorsText(validate.errors) });
    continue;
  }
  for (const [change, variant] of variants(record)) {
    if (!validate(variant)) out.refused.push({ def, text: JSON.stringify(variant), change });
  }
}
for (const [name, def] of Object.entries(schema.$defs)) {
  if (Array.isArray(def.enum)) out.enums[name] = def.enum;
}
writeFileSync(outPath, JSON.stringify(out));
