// SpecialSettings.js: first version, which only declares the script's namespace; the full script follows.
(function (global) {
  'use strict';
  global.Velmora = global.Velmora || {};
  global.Velmora.loadedScripts = global.Velmora.loadedScripts || [];
  global.Velmora.loadedScripts.push('SpecialSettings');
}(this));
