// Parses PowerShell files with the tree-sitter grammar and reports every syntax error and
// every piece of syntax that Windows PowerShell 5.1 lacks:
//   node parse.mjs FILE...
// ORVELVPN_PS_PARSER_DIR names the directory whose node_modules hold the pinned packages
// (scripts/install-ps-parser). Prints "ok FILE" or one "error FILE:LINE:COLUMN ..." line per
// ERROR or MISSING node or newer construct; exits 1 when any file has one, 2 when the parser
// cannot be set up.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { setFlagsFromString } from 'node:v8';

// The grammar is a large module: its optimising compile in the background holds the process
// up for seconds at exit, and the baseline compiler alone parses these scripts at once.
setFlagsFromString('--liftoff-only');

const dir = process.env.ORVELVPN_PS_PARSER_DIR;
if (!dir) {
  console.error('ORVELVPN_PS_PARSER_DIR is not set; run scripts/install-ps-parser');
  process.exit(2);
}
const modules = join(dir, 'node_modules');
const ts = await import(pathToFileURL(join(modules, 'web-tree-sitter', 'web-tree-sitter.js')).href);
await ts.Parser.init();
const language = await ts.Language.load(join(modules, 'tree-sitter-powershell', 'tree-sitter-powershell.wasm'));
// setLanguage would refuse a grammar of another ABI too; saying which is clearer.
const abi = language.abiVersion;
if (abi < ts.MIN_COMPATIBLE_VERSION || abi > ts.LANGUAGE_VERSION) {
  console.error(`grammar ABI ${abi} outside ${ts.MIN_COMPATIBLE_VERSION}..${ts.LANGUAGE_VERSION}`);
  process.exit(2);
}
const parser = new ts.Parser();
parser.setLanguage(language);

// The grammar reads a bare-word array argument (-Name OrvelVPN,NeritVPN) as two words with
// a missing blank before the comma. PowerShell reads it as one array, so that one gap of
// the grammar is no error.
function isBareWordArray(node, text) {
  return node.isMissing && node.type === ' ' && node.parent?.type === 'command_argument_sep' &&
      text[node.startIndex] === ',' && /\w/.test(text[node.startIndex - 1] ?? '');
}

// PowerShell 7 syntax that the grammar reads, but Windows PowerShell 5.1 refuses: the
// pipeline chains && and ||, and ForEach-Object -Parallel (any prefix PowerShell would take
// for it). The other 7-only operators (??, ??=, ?:, ?.) are no syntax to the grammar at all,
// so they come out as errors already.
function newer(node) {
  if (node.type === 'pipeline_chain_tail') return `pipeline chain ${node.text}`;
  if (node.type === 'command_parameter') {
    const name = node.text.toLowerCase().replace(/:$/, '');
    if (name.length >= 4 && '-parallel'.startsWith(name)) return `parameter ${node.text}`;
  }
  return null;
}

function problems(node, text, found) {
  if (isBareWordArray(node, text)) return found;
  if (node.isError || node.isMissing) {
    found.push(node);
    return found;
  }
  if (newer(node)) {
    found.push(node);
    return found;
  }
  for (const child of node.children) problems(child, text, found);
  return found;
}

let failed = false;
for (const file of process.argv.slice(2)) {
  // Windows PowerShell reads a leading byte-order mark as the encoding, not as text.
  const text = readFileSync(file, 'utf8').replace(/^\uFEFF/, '');
  const tree = parser.parse(text);
  const found = problems(tree.rootNode, text, []);
  if (found.length === 0) {
    console.log(`ok ${file}`);
  } else {
    failed = true;
    for (const node of found) {
      const at = node.startPosition;
      const what = node.isMissing ? `MISSING ${node.type}` : node.isError ? 'ERROR' : `NOT-IN-5.1 ${newer(node)}`;
      console.log(`error ${file}:${at.row + 1}:${at.column + 1} ${what} ${JSON.stringify(node.text.slice(0, 60))}`);
    }
  }
  tree.delete();
}
process.exit(failed ? 1 : 0);
