// Loads TrilloAPI.js into a page of its own: a fake jQuery that answers from a table of replies,
// a clock and interval timers the test moves by hand, and a location and script list.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const scriptPath = process.env.VLM_TRILLOAPI_JS ||
  path.join(__dirname, '../../../../uiresources/content/js/TrilloAPI/TrilloAPI.js');
const source = fs.readFileSync(scriptPath, 'utf8');

function loadPage(options = {}) {
  const requests = [];
  // url -> reply text, or a function of the request; a missing entry fails the request.
  const replies = new Map();
  const timers = [];
  const page = {
    requests,
    replies,
    now: 1000,
    location: { href: options.href || 'http://pivra.velmora/html/index.html' },
    scripts: options.scripts || [],
  };

  const jQuery = {
    ajax(request) {
      requests.push(request);
      let reply = replies.get(request.url);
      if (typeof reply === 'function') reply = reply(request);
      if (reply === undefined) return request.error();
      let parsed;
      try {
        parsed = JSON.parse(reply);
      } catch (error) {
        return request.error();
      }
      return request.success(parsed);
    },
  };

  const context = {
    jQuery,
    JSON,
    URL,
    location: page.location,
    document: { getElementsByTagName: (name) => (name === 'script' ? page.scripts : []) },
    setInterval(callback, ms) {
      timers.push({ callback, ms, cleared: false });
      return timers.length;
    },
    clearInterval(id) {
      if (timers[id - 1]) timers[id - 1].cleared = true;
    },
    TrilloAPISetup: options.setup,
  };
  vm.createContext(context);
  vm.runInContext(source, context, { filename: 'TrilloAPI.js' });
  context.PeriodicQuery.now = () => page.now;

  page.window = context;
  page.activeTimers = () => timers.filter((timer) => !timer.cleared);
  // Moves the clock by `ms`, running the interval timers as they fall due.
  page.advance = (ms) => {
    for (let step = 0; step < ms; step += 100) {
      page.now += 100;
      for (const timer of page.activeTimers()) timer.callback();
    }
  };
  page.requestsTo = (suffix) => requests.filter((request) => request.url.endsWith(suffix));
  return page;
}

module.exports = { loadPage };
