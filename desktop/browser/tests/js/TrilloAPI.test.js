'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./harness.js');

const API = 'http://localhost:8999/trilloapi/';
const ENGINE = 'http://localhost:8999/engineapi/';

// Values made inside the page belong to its own realm: compared as plain data.
function same(actual, expected) {
  assert.deepEqual(actual === undefined ? undefined : JSON.parse(JSON.stringify(actual)), expected);
}

test('address objects name the two request families', () => {
  const page = loadPage();
  assert.equal(page.window.TrilloAPI.address.url(), API);
  assert.equal(page.window.EngineAPI.address.url(), ENGINE);
  assert.equal(page.window.EngineAPI.url(), ENGINE);
});

test('addresses handed in at set-up replace the defaults', () => {
  const page = loadPage({
    setup: {
      address: { url: () => 'velmora-ui://app/trilloapi/' },
      engineAddress: { url: () => 'velmora-ui://app/engineapi/' },
    },
  });
  page.replies.set('velmora-ui://app/trilloapi/devices/getlist', '[{"id":1}]');
  page.replies.set('velmora-ui://app/engineapi/language', '{"language":"de-DE"}');
  same(page.window.TrilloAPI.devices.getlist(), [{ id: 1 }]);
  assert.equal(page.window.EngineAPI.language(), 'de-DE');
  // Something that is no address is ignored.
  page.window.TrilloAPI.setup({ address: { host: 'elsewhere' } });
  assert.equal(page.window.TrilloAPI.address.url(), 'velmora-ui://app/trilloapi/');
});

test('request wrapper answers the reply of a synchronous success and an empty array otherwise', () => {
  const page = loadPage();
  const { AjaxAPI } = page.window;
  page.replies.set(API + 'trillo/info', '{"version":"3.4","build":"7"}');
  page.replies.set(API + 'trillo/bad', 'not json');
  page.replies.set(API + 'trillo/empty', '');

  const calls = [];
  const reply = AjaxAPI.get('trillo/info', { a: 1 }, () => calls.push('error'), (data) => calls.push(data.version));
  same(reply, { version: '3.4', build: '7' });
  same(calls, ['3.4']);
  const sent = page.requests[0];
  assert.equal(sent.type, 'GET');
  assert.equal(sent.async, false);
  assert.equal(sent.dataType, 'json');
  same(sent.data, { a: 1 });

  same(AjaxAPI.get('trillo/bad', null, () => calls.push('error')), []);
  same(AjaxAPI.get('trillo/empty'), []);
  same(AjaxAPI.get('trillo/missing', null, () => calls.push('error')), []);
  same(calls, ['3.4', 'error', 'error']);
  // Asynchronous: the reply goes to the callback only.
  same(AjaxAPI.post('trillo/info', 'x=1', null, (data) => calls.push(data.build), true), []);
  assert.equal(page.requests.at(-1).type, 'POST');
  assert.equal(page.requests.at(-1).async, true);
  same(calls.at(-1), '7');
});

test('contract functions send each request the way the contract says', () => {
  const page = loadPage();
  const { TrilloAPI } = page.window;
  page.replies.set(API + 'devices/getdevice', '{"id":3}');
  page.replies.set(API + 'devices/setsettings', '{"shouldRestart":false}');
  same(TrilloAPI.devices.getdevice({ id: 3 }), { id: 3 });
  assert.equal(page.requests[0].type, 'GET');
  assert.equal(page.requests[0].async, false);

  TrilloAPI.devices.setsettings({ deviceid: 3, settings: { ring: { value: '1' } } });
  const json = page.requests[1];
  assert.equal(json.type, 'POST');
  assert.equal(json.async, true);
  assert.equal(json.data, '{"deviceid":3,"settings":{"ring":{"value":"1"}}}');

  TrilloAPI.devices.playtone({ id: 3, name: 'ringToneVoip', val: 2, volume: 'off' });
  same(page.requests[2].data, { id: 3, name: 'ringToneVoip', val: 2, volume: 'off' });
  assert.equal(page.requests[2].type, 'POST');

  TrilloAPI.devices.modelTest('isTarnok', '0xA211');
  assert.equal(page.requests[3].url, API + 'devices/isTarnok');
  same(page.requests[3].data, { pid: '0xA211' });
});

test('log lines are named after the page script before the running one', () => {
  const page = loadPage({
    scripts: [{ src: 'http://pivra.velmora/js/vendor/jquery.js' }, { src: 'http://pivra.velmora/js/TrilloAPI/About.js?v=2' },
      { src: 'http://pivra.velmora/js/TrilloAPI/TrilloAPI.js' }],
  });
  page.replies.set(API + 'trillo/log', '{}');
  page.window.TrilloAPI.log('error', 'went wrong');
  same(page.requests[0].data, { severity: 'error', message: 'went wrong', filename: 'About.js' });
  assert.equal(page.requests[0].type, 'POST');
  assert.equal(page.requests[0].async, false);
});

test('poller queries on the first tick, then at its interval, failures included', () => {
  const page = loadPage();
  const { TrilloAPI } = page.window;
  const seen = [];
  page.replies.set(API + 'devices/battery', '{"status":"success","batteryPercent":80}');
  TrilloAPI.devices.addEventListener('battery', (reply) => seen.push(reply.batteryPercent), 7);
  page.advance(100);
  assert.equal(page.requestsTo('devices/battery').length, 1);
  same(page.requestsTo('devices/battery')[0].data, { id: 7 });
  page.advance(2900);
  assert.equal(page.requestsTo('devices/battery').length, 1);
  page.advance(200);
  assert.equal(page.requestsTo('devices/battery').length, 2);

  // A failing query waits its whole interval too.
  page.replies.delete(API + 'devices/battery');
  page.advance(3100);
  assert.equal(page.requestsTo('devices/battery').length, 3);
  page.advance(2000);
  assert.equal(page.requestsTo('devices/battery').length, 3);
  same(seen, [80, 80]);
});

test('poller registers a callback once, with its first path', () => {
  const page = loadPage();
  const { PeriodicQuery } = page.window;
  const callback = () => {};
  PeriodicQuery.Start(1000, 'devices/status', null, callback);
  PeriodicQuery.Start(1000, 'updates/status', null, callback);
  page.advance(100);
  assert.equal(page.requestsTo('devices/status').length, 1);
  assert.equal(page.requestsTo('updates/status').length, 0);
  assert.equal(page.activeTimers().length, 1);
  PeriodicQuery.Stop(callback);
  assert.equal(page.activeTimers().length, 0);
});

test('poller passes on every reply but null, false, 0 and the empty text', () => {
  const page = loadPage();
  const { PeriodicQuery } = page.window;
  const seen = [];
  PeriodicQuery.Start(100, 'devices/baseevent', null, (reply) => seen.push(reply));
  for (const reply of ['null', 'false', '0', '""', '[]', '{}', '{"baseEventReceived":true}']) {
    page.replies.set(API + 'devices/baseevent', reply);
    page.advance(200);
  }
  same(seen, [[], {}, { baseEventReceived: true }]);
});

test('a callback that stops itself is not queried again', () => {
  const page = loadPage();
  const { PeriodicQuery } = page.window;
  page.replies.set(API + 'updates/candoupdate', '{"candoupdate":true}');
  const once = () => PeriodicQuery.Stop(once);
  PeriodicQuery.Start(100, 'updates/candoupdate', null, once);
  page.advance(1000);
  assert.equal(page.requestsTo('updates/candoupdate').length, 1);
  assert.equal(once._periodicQuery, undefined);
});

test('Exec hands data to the callbacks of a path out of schedule', () => {
  const page = loadPage();
  const { PeriodicQuery } = page.window;
  const seen = [];
  PeriodicQuery.Start(2000, 'devices/status', null, (data) => seen.push(['a', data]));
  PeriodicQuery.Start(2000, 'updates/status', null, (data) => seen.push(['b', data]));
  PeriodicQuery.Exec('devices/status', 5);
  same(seen, [['a', 5]]);
  assert.equal(page.requests.length, 0);
});

test('change watcher fires only the flagged events, once per reply', () => {
  const page = loadPage();
  const { Changes } = page.window.TrilloAPI;
  const fired = [];
  page.replies.set(API + 'changes/modules', '{"userConfigChanged":true,"tonePlayingChanged":false}');
  Changes.register('userConfigChanged', (call) => fired.push(call), 'first');
  Changes.register('userConfigChanged', (call) => fired.push(call), 'second');
  Changes.register('tonePlayingChanged', (call) => fired.push(call), 'tone');
  page.advance(100);
  same(fired, ['first', 'second']);
  page.advance(1600);
  same(fired, ['first', 'second', 'first', 'second']);

  Changes.unregister('userConfigChanged');
  page.advance(1600);
  assert.equal(fired.length, 4);
  assert.equal(page.requestsTo('changes/modules').length, 3);  // the poll goes on
  Changes.forceEvent('tonePlayingChanged');
  same(fired.at(-1), 'tone');
});

test('following another device moves the headset and firmware listeners', () => {
  const page = loadPage();
  const { Changes } = page.window.TrilloAPI;
  const names = () => Changes.entries.map((entry) => `${entry.name}:${entry.call ? entry.call.id : '-'}`);
  const callback = () => {};
  Changes.registerForHeadsetStateChangedEvent(callback, { id: 1 });
  Changes.registerForFirmwareVersionChangedEvent(callback, { id: 1 });
  same(names(), ['headsetStateChanged:1', 'firmwareVersionChanged:1']);
  Changes.registerForHeadsetStateChangedEvent(callback, { id: 1 });
  same(names(), ['headsetStateChanged:1', 'firmwareVersionChanged:1']);
  Changes.registerForHeadsetStateChangedEvent(callback, { id: 2 });
  Changes.registerForFirmwareVersionChangedEvent(callback, { id: 2 });
  same(names(), ['headsetStateChanged:2', 'firmwareVersionChanged:2']);
  Changes.registerForHeadsetStateChangedEvent(callback, null);
  same(names(), ['firmwareVersionChanged:2']);
});

test('page commands call their observers in order', () => {
  const page = loadPage();
  const { EngineAPI } = page.window;
  const calls = [];
  const observer = (argument) => calls.push(['one', argument]);
  EngineAPI.registerCommand('showDeviceAboutWithPid', observer);
  EngineAPI.registerCommand('showDeviceAboutWithPid', (argument) => calls.push(['two', argument]));
  EngineAPI.registerCommand('showDeviceAboutWithPid', observer);
  EngineAPI.fireCommand('showDeviceAboutWithPid', 41234);
  EngineAPI.fireCommand('nobodyListens', 1);
  same(calls, [['one', 41234], ['two', 41234], ['one', 41234]]);
});

test('navigate follows only addresses of the pages own origin', () => {
  const page = loadPage();
  const { EngineAPI } = page.window;
  for (const refused of ['javascript:alert(1)', 'http://example.com/x.html', 'file:///etc/passwd',
    'data:text/html,x', 42]) {
    EngineAPI.fireCommand('navigate', refused);
    assert.equal(page.location.href, 'http://pivra.velmora/html/index.html');
  }
  EngineAPI.fireCommand('navigate', 'updates.html');
  assert.equal(page.location.href, 'updates.html');
  page.location.href = 'http://pivra.velmora/html/updates.html';
  EngineAPI.fireCommand('navigate', 'http://pivra.velmora/html/support.html');
  assert.equal(page.location.href, 'http://pivra.velmora/html/support.html');
});

test('engine commands use the engine address with their methods and bodies', () => {
  const page = loadPage();
  const { EngineAPI } = page.window;
  page.replies.set(ENGINE + 'language', '{"language":"en-US"}');
  page.replies.set(ENGINE + 'browseLocal', '{"status":"canceled"}');
  assert.equal(EngineAPI.language(), 'en-US');
  same(EngineAPI.browseLocal(), { status: 'canceled' });
  EngineAPI.collectlog(true);
  EngineAPI.collectlog(false);
  EngineAPI.copyToClipboard('serial "7"');
  EngineAPI.bringprocesstofront('Softphone');
  EngineAPI.localizedstrings({ menuQuitApp: 'Quit' });
  EngineAPI.saveCloudValidationResults({ TempCSVFilePath: '/run/x.csv' });
  const sent = page.requests.slice(2).map((request) => [request.url.slice(ENGINE.length), request.type,
    request.async, request.data]);
  same(sent, [
    ['collectlog', 'POST', true, { full: 'true' }],
    ['collectlog', 'POST', true, { full: 'false' }],
    ['copyToClipboard', 'POST', true, '{"data":"serial \\"7\\""}'],
    ['bringprocesstofront', 'POST', true, '{"data":"Softphone"}'],
    ['localizedstrings', 'POST', false, '{"menuQuitApp":"Quit"}'],
    ['saveCloudValidationResults', 'POST', true, { TempCSVFilePath: '/run/x.csv' }],
  ]);
});
