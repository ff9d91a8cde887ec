// MCP conformance through the official TypeScript SDK: its stdio client launches
// `kestrova --mcp` against a library served by the test host, initialises, lists the tools,
// calls list_media_sources (the SDK validates structuredContent against the published
// outputSchema; we check it again with its own Ajv validator) and pings.
//
//   node mcp_conformance.mjs <path of kestrova> <path of mcp_host>
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { createInterface } from 'node:readline';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { AjvJsonSchemaValidator } from '@modelcontextprotocol/sdk/validation/ajv';

const [kestrova, mcpHost] = process.argv.slice(2);
if (!kestrova || !mcpHost) {
  console.error('usage: node mcp_conformance.mjs <kestrova> <mcp_host>');
  process.exit(2);
}

const EXPECTED_TOOLS = [
  'search_media', 'locate_media', 'read_media', 'open_media', 'list_media_devices',
  'list_media_sources', 'inspect_library', 'inspect_duplicates', 'inspect_face_candidates',
  'manage_collection', 'preview_media_deletion', 'apply_media_deletion', 'restore_media',
  'inspect_activity', 'set_favorites', 'export_media', 'get_library_command', 'manage_group',
  'manage_person', 'resolve_duplicates',
];

function startHost(library) {
  const host = spawn(mcpHost, ['--library', library, '--fixture'], { stdio: ['pipe', 'pipe', 'inherit'] });
  const ready = new Promise((resolve, reject) => {
    const lines = createInterface({ input: host.stdout });
    lines.once('line', (line) => (line.startsWith('ready ') ? resolve() : reject(new Error(`host said: ${line}`))));
    host.once('exit', (code) => reject(new Error(`mcp_host exited with ${code}`)));
  });
  return { host, ready };
}

async function main() {
  const library = mkdtempSync(join(tmpdir(), 'kestrova-mcp-conformance-'));
  const { host, ready } = startHost(library);
  const timer = setTimeout(() => {
    console.error('conformance run timed out');
    process.exit(1);
  }, 60_000);
  try {
    await ready;
    const transport = new StdioClientTransport({
      command: kestrova,
      args: ['--mcp'],
      env: { KESTROVA_APP_DATA_DIR: library, PATH: process.env.PATH ?? '' },
      stderr: 'inherit',
    });
    const client = new Client({ name: 'kestrova-conformance', version: '1.0.0' });
    await client.connect(transport);

    const server = client.getServerVersion();
    assert.equal(server.name, 'zelm-local-media-library');
    assert.equal(server.version, '1.2.3-mcp.20');
    assert.ok(client.getServerCapabilities().tools, 'tools capability announced');
    assert.ok(client.getInstructions().startsWith("Zelm tools expose this account's library."));

    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((tool) => tool.name), EXPECTED_TOOLS);
    for (const tool of tools) {
      assert.equal(tool.inputSchema.type, 'object', `${tool.name} input schema`);
      assert.equal(tool.outputSchema?.type, 'object', `${tool.name} output schema`);
    }

    const sourcesTool = tools.find((tool) => tool.name === 'list_media_sources');
    const validate = new AjvJsonSchemaValidator().getValidator(sourcesTool.outputSchema);
    for (const args of [{}, { device_id: 'dev-local-1' }, { device_id: 'no-such-device' }]) {
      const result = await client.callTool({ name: 'list_media_sources', arguments: args });
      assert.notEqual(result.isError, true, JSON.stringify(result));
      const verdict = validate(result.structuredContent);
      assert.ok(verdict.valid, `structuredContent of ${JSON.stringify(args)}: ${verdict.errorMessage}`);
      assert.equal(result.content[0].type, 'text');
    }
    const all = await client.callTool({ name: 'list_media_sources', arguments: {} });
    assert.deepEqual(all.structuredContent.sources.map((source) => source.id), ['src-empty', 'src-a', 'src-b', 'src-c']);

    const devices = await client.callTool({ name: 'list_media_devices', arguments: {} });
    assert.equal(devices.structuredContent.devices.at(-1).id, 'cloud:onedrive');

    const refused = await client.callTool({ name: 'locate_media', arguments: {} });
    assert.equal(refused.isError, true);
    assert.equal(refused.content[0].text, 'arguments.asset_ids is required');

    assert.deepEqual(await client.ping(), {});
    await client.close();
    console.log('MCP conformance: ok');
  } finally {
    clearTimeout(timer);
    host.stdin.end();
    await new Promise((resolve) => (host.exitCode !== null ? resolve() : host.once('exit', resolve)));
    rmSync(library, { recursive: true, force: true });
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
