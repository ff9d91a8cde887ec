// MCP conformance through the official TypeScript SDK: its stdio client launches
// `kestrova --mcp` against a library served by the test host, initialises, lists the tools,
// calls every tool with valid arguments on a library with a real photo and video (the SDK
// validates structuredContent against the published outputSchema; we check every structured
// result again, failed commands included, with its own Ajv validator), reads an asset resource
// and pings.
//
//   node mcp_conformance.mjs <path of kestrova> <path of mcp_host>
import { spawn } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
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
  // Opening media runs xdg-open; here it is a stand-in that opens nothing.
  const bin = join(library, 'bin');
  mkdirSync(bin);
  writeFileSync(join(bin, 'xdg-open'), '#!/bin/sh\nexit 0\n');
  chmodSync(join(bin, 'xdg-open'), 0o755);
  const env = { ...process.env, PATH: `${bin}:${process.env.PATH ?? ''}` };
  const host = spawn(mcpHost, ['--library', library, '--fixture', '--media'], { stdio: ['pipe', 'pipe', 'inherit'], env });
  const ready = new Promise((resolve, reject) => {
    const lines = createInterface({ input: host.stdout });
    lines.once('line', (line) => (line.startsWith('ready ') ? resolve() : reject(new Error(`host said: ${line}`))));
    host.once('exit', (code) => reject(new Error(`mcp_host exited with ${code}`)));
  });
  return { host, ready };
}

// Calls a tool; the SDK has already checked a successful result's structuredContent. Every
// structured result, a failed command's included, is checked here against the published schema.
async function checkedCall(client, tools, name, args, { mayFail = false } = {}) {
  const result = await client.callTool({ name, arguments: args });
  const tool = tools.find((candidate) => candidate.name === name);
  if (!mayFail) assert.notEqual(result.isError, true, `${name}: ${JSON.stringify(result.content)}`);
  if (result.structuredContent !== undefined) {
    const verdict = new AjvJsonSchemaValidator().getValidator(tool.outputSchema)(result.structuredContent);
    assert.ok(verdict.valid, `${name} structuredContent: ${verdict.errorMessage}`);
  }
  return result;
}

async function callEveryTool(client, tools, source) {
  assert.ok(source, 'the media folder is a source');
  const called = new Set();
  const call = async (name, args, options) => {
    called.add(name);
    return checkedCall(client, tools, name, args, options);
  };
  const browse = await call('search_media', { source_id: source.id });
  const photo = browse.structuredContent.results.find((hit) => hit.media_type === 'image').asset_id;
  const clip = browse.structuredContent.results.find((hit) => hit.media_type === 'video').asset_id;

  await call('locate_media', { asset_ids: [photo, clip], include_metadata: true });
  const read = await call('read_media', { asset_id: photo });
  assert.equal(read.content[1].type, 'image');
  assert.equal(read.content[1].mimeType, 'image/jpeg');
  assert.equal(read.content[2].mimeType, 'image/jpeg', 'the link names the type reading it returns');
  const video = await call('read_media', { asset_id: clip, start_ms: 1500 });
  assert.ok(video.structuredContent.content_url.endsWith('clip.mp4#t=1.5'));
  const still = await call('read_media', { asset_id: clip, rendition: 'still' });
  assert.equal(still.structuredContent.content_kind, 'video_still');

  const resource = await client.readResource({ uri: `kestrova://asset/${photo}` });
  assert.equal(resource.contents[0].mimeType, 'image/jpeg');
  assert.ok(Buffer.from(resource.contents[0].blob, 'base64').subarray(0, 2).equals(Buffer.from([0xff, 0xd8])));

  await call('open_media', { asset_id: photo });
  await call('list_media_devices', {});
  await call('list_media_sources', {});
  // The views, and a collection made through the remote-command executor; the other organising
  // calls name objects that do not exist and answer with their failure.
  await call('inspect_library', {});
  await call('inspect_duplicates', { source_id: source.id });
  await call('inspect_face_candidates', { source_name: source.display_name.toUpperCase() });
  await call('manage_collection', { operation: 'create', name: 'Trips', source_id: source.id });
  await call('set_favorites', { asset_ids: [clip], favorite: true }, { mayFail: true });
  await call('export_media', { selection_type: 'group', selection_id: 'g' }, { mayFail: true });
  await call('manage_group', { operation: 'rename', group_id: 'g', name: 'n' }, { mayFail: true });
  await call('manage_person', { operation: 'rename', person_id: 'p', name: 'n' }, { mayFail: true });
  await call('resolve_duplicates', { operation: 'mark_distinct', asset_ids: [photo, clip] }, { mayFail: true });

  const preview = await call('preview_media_deletion', { asset_ids: [photo] });
  const plan = preview.structuredContent.command.result.plan_id;
  const apply = { plan_id: plan, confirm_delete_originals: true, idempotency_key: 'conformance' };
  const applied = await call('apply_media_deletion', apply);
  const again = await call('apply_media_deletion', apply);
  assert.equal(again.structuredContent.command.id, applied.structuredContent.command.id);
  assert.deepEqual(again.structuredContent.command.result, applied.structuredContent.command.result);
  const followed = await call('get_library_command', { command_id: applied.structuredContent.command.id, wait_ms: 0 });
  assert.equal(followed.structuredContent.command.status, 'succeeded');
  await call('inspect_activity', {});
  const recovery = applied.structuredContent.command.result.recovery_ids[0];
  await call('restore_media', { recovery_id: recovery });

  assert.deepEqual([...called].sort(), [...EXPECTED_TOOLS].sort(), 'every tool was called');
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
    assert.deepEqual(
      all.structuredContent.sources.map((source) => source.id).filter((id) => id.startsWith('src-')),
      ['src-empty', 'src-a', 'src-b', 'src-c'],
    );

    const devices = await client.callTool({ name: 'list_media_devices', arguments: {} });
    assert.equal(devices.structuredContent.devices.at(-1).id, 'cloud:onedrive');

    const refused = await client.callTool({ name: 'locate_media', arguments: {} });
    assert.equal(refused.isError, true);
    assert.equal(refused.content[0].text, 'arguments.asset_ids is required');

    await callEveryTool(client, tools, all.structuredContent.sources.find((source) => source.display_name.endsWith('/media')));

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
