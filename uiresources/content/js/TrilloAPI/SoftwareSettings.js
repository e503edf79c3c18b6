// SoftwareSettings.js: the software settings on the settings pages (the runtime's user
// preferences), the softphone plug-ins' on and off states, the greeting file and the soundscape
// theme. Changes wait on the page until the settings pages' Apply writes them or their Cancel
// drops them; SettingsPageScripts.js drives this script through pageScripts.softwareSettings:
//   setup(device)      each time the settings pages are built (device: the selected record or null)
//   hasChanges()       whether a preference or a plug-in change is pending
//   apply(done)        writes the pending changes; done(refusals) once the runtime has answered,
//                      with what it said for each refused write (empty when none was refused)
//   cancel()           drops them and shows the runtime's values again
//   readPreferences()  reads and shows the preferences again
//   setPreference(key, value)  a change made on behalf of another setting (audioSensing)
//   soundscapeEnabled()  a device is shown and the preferences enable the soundscape
//
// Plug-in names, versions, other applications' names and theme file names come from the runtime
// and go into the page as text only.
(function (global) {
  'use strict';

  var pageScripts = global.pageScripts = global.pageScripts || {};

  var DEFAULT_MARK = ' \u2022';

  // The option that carries the default mark, by list.
  var DEFAULT_VALUES = {
    keepLinkUp: 'false',
    logLevel: 'low',
    vpip: 'false',
    ringPCAndHS: 'false',
    defaultSoftphone: '0',
    mediaPlayerActionCallIncoming: 'Pause',
    lockHoldAgent: 'both',
    callControl: 'true',
    auvoraSoundscapingActivation: 'false',
    playGreeting: 'false'
  };

  var THEME_LIST = 'defaultSoundscapeTheme';
  var GREETING_FILE = 'playGreetingFile';
  var EVENT_NAMESPACE = '.softwareSettings';

  // What the settings pages show and have pending; built again with the pages.
  function newState(device) {
    return {
      device: device || null,
      currentUserPref: null,
      changedUserPref: {},
      currentPlugins: [],
      changedPlugins: {},
      // The theme of the last preferences reply, or the one Apply started downloading.
      lastTheme: undefined,
      themeCheckRunning: false,
      defaultSoftphoneHidden: false
    };
  }

  var state = newState(null);

  // Which themes the runtime has downloaded, and the answers of the product-model tests: both
  // stay true for the page's life.
  var themeDownloaded = {};
  var modelAnswers = {};
  var ownThemeChangeDisabled = false;

  function $() {
    return global.jQuery.apply(global, arguments);
  }

  function has(object, key) {
    return Object.prototype.hasOwnProperty.call(object, key);
  }

  function isTrue(value) {
    return value === true || value === 'true';
  }

  function log(severity, message) {
    pageScripts.log(severity, 'SoftwareSettings: ' + message);
  }

  // The page-wide flag: the theme list stays disabled while a theme download runs.
  function themeChangeDisabled() {
    return pageScripts.state ? !!pageScripts.state.auvoraThemeChangeDisabled : ownThemeChangeDisabled;
  }

  function setThemeChangeDisabled(disabled) {
    if (pageScripts.state) {
      pageScripts.state.auvoraThemeChangeDisabled = disabled;
    } else {
      ownThemeChangeDisabled = disabled;
    }
  }

  // ---- the page's elements ----

  // The software setting's own list (or, for the greeting file, its name field), or null.
  function settingElement(key) {
    var element = global.document.getElementById(key);
    if (!element) {
      return null;
    }
    if ($(element).hasClass('software-setting') || (key === GREETING_FILE && $(element).closest('.software-row').length)) {
      return element;
    }
    return null;
  }

  function rowOf(element) {
    return $(element).closest('.software-row');
  }

  function preference(key) {
    var prefs = state.currentUserPref;
    return prefs && prefs[key] && typeof prefs[key] === 'object' ? prefs[key] : null;
  }

  function preferenceValue(key) {
    var entry = preference(key);
    return entry && entry.value !== undefined && entry.value !== null ? String(entry.value) : undefined;
  }

  // The value the page stands for: the pending change, else the runtime's value.
  function shownValue(key) {
    return has(state.changedUserPref, key) ? state.changedUserPref[key] : preferenceValue(key);
  }

  function lockedOrConstant(key) {
    var entry = preference(key);
    return !!entry && (isTrue(entry.locked) || isTrue(entry.isConstant));
  }

  // Texts of this script's own elements. Option texts repeat from list to list, so they are
  // found by data-key rather than by id, and the default option gets its mark after the text.
  function localizeOwnTexts() {
    $('.software-settings [data-key], .software-dialog [data-key]').each(function () {
      var element = $(this);
      var key = element.attr('data-key');
      if (this.tagName === 'OPTION') {
        var plain = pageScripts.text(key, element.text().replace(DEFAULT_MARK, ''));
        var list = element.closest('select').attr('id');
        element.text(DEFAULT_VALUES[list] === element.val() ? plain + DEFAULT_MARK : plain);
        return;
      }
      var text = pageScripts.text(key, null);
      if (text !== null) {
        element.html(text);
      }
    });
  }

  // The Apply and Cancel buttons of the page that holds `element`.
  function enableApplyCancel(element) {
    var page = $(element).closest('[id^="page-"]');
    if (!page.length) {
      page = $(element).closest('.settings-page');
    }
    if (pageScripts.settings && typeof pageScripts.settings.enableApplyCancel === 'function') {
      pageScripts.settings.enableApplyCancel(page);
    } else {
      page.find('.settings-apply, .settings-cancel').prop('disabled', false);
    }
  }

  function openDialog(id) {
    if (typeof pageScripts.openDialog === 'function') {
      pageScripts.openDialog(id);
    } else if (typeof $(global.document).foundation === 'function') {
      $('#' + id).foundation('reveal', 'open');
    }
  }

  // ---- devices ----

  // The device whose rows are shown: the one on the About page, else the selected one.
  function shownDevice() {
    var onAbout = pageScripts.state && pageScripts.state.deviceOnAboutPage;
    return onAbout || state.device;
  }

  function isModel(test, pid) {
    if (!pid || !global.TrilloAPI || !global.TrilloAPI.devices) {
      return false;
    }
    var key = test + ' ' + pid;
    if (!has(modelAnswers, key)) {
      var reply = global.TrilloAPI.devices.modelTest(test, pid);
      modelAnswers[key] = !!reply && isTrue(reply.value);
    }
    return modelAnswers[key];
  }

  // Headsets that reach the computer through a Bluetooth adapter keep no link of their own.
  function connectsThroughAdapter(device) {
    return isModel('isBluetoothAdapter', device.pid) || (!!device.parentDevice && isModel('isBluetoothHeadset', device.pid));
  }

  // Only the Linkra adapters play a greeting.
  function playsGreeting(device) {
    return isModel('isLinkra', device.pid);
  }

  // ---- row visibility ----

  function updateRowVisibility() {
    var device = shownDevice();
    var greetingOn = shownValue('playGreeting') === 'true';
    $('.software-row').each(function () {
      var row = $(this);
      var key = row.attr('data-software-row');
      var hidden = !!row.data('softwareWirelessHidden');
      if (row.hasClass('software-device-only') && !device) {
        hidden = true;
      }
      if (row.hasClass('software-lock-row') && !(device && isTrue(device.doffGuardSensor))) {
        hidden = true;
      }
      if (key === 'keepLinkUp' && device && connectsThroughAdapter(device)) {
        hidden = true;
      }
      if (row.hasClass('software-greeting') && !(device && playsGreeting(device))) {
        hidden = true;
      }
      if (row.hasClass('software-greeting-file') && !greetingOn) {
        hidden = true;
      }
      if (key === 'defaultSoftphone' && state.defaultSoftphoneHidden) {
        hidden = true;
      }
      row.toggleClass('hidden', hidden);
    });
    // A section with nothing to show keeps its heading out of the way as well.
    $('.software-settings').each(function () {
      var section = $(this);
      var shown = section.find('.software-row, .software-plugins, .software-third-party').filter(function () {
        return !$(this).hasClass('hidden');
      });
      section.toggleClass('hidden', shown.length === 0);
    });
  }

  // ---- preferences ----

  function readPreferences() {
    global.TrilloAPI.configuration.getuserpreferences(null, function (reply) {
      showPreferences(reply, false);
    }, null, true);
  }

  function greetingFileName(path) {
    if (!path) {
      return pageScripts.text('noFileSelected', 'No file selected');
    }
    var parts = String(path).split(/[\\/]/);
    return parts[parts.length - 1] || String(path);
  }

  function showGreetingFile() {
    $('#' + GREETING_FILE + '.software-file-name').text(greetingFileName(shownValue(GREETING_FILE)));
  }

  function showPreferences(reply, cancelled) {
    var prefs = reply && reply.preferences;
    if (!prefs || typeof prefs !== 'object' || Array.isArray(prefs)) {
      return;
    }
    var themeEntry = prefs[THEME_LIST];
    var theme = themeEntry && themeEntry.value ? String(themeEntry.value) : '';
    if (theme && theme !== state.lastTheme) {
      startThemeDownload(theme);
    }
    state.lastTheme = theme;
    if ($('#' + THEME_LIST + ' option').length === 0) {
      fillThemes();
    }
    state.currentUserPref = prefs;

    var device = shownDevice();
    Object.keys(prefs).forEach(function (key) {
      var element = settingElement(key);
      var entry = prefs[key];
      if (!element || !entry || typeof entry !== 'object') {
        return;
      }
      var row = rowOf(element);
      var wirelessOnCord = isTrue(entry.wireless) && !!device && isTrue(device.isCorded);
      row.data('softwareWirelessHidden', wirelessOnCord);
      if (wirelessOnCord) {
        return;
      }
      var locked = isTrue(entry.locked);
      // A setting locked meanwhile cannot be written: its pending change goes.
      if (locked && has(state.changedUserPref, key)) {
        delete state.changedUserPref[key];
      }
      var value = shownValue(key);
      var disabled = locked || isTrue(entry.isConstant);
      if (key === GREETING_FILE) {
        row.find('.software-browse').prop('disabled', disabled);
      } else {
        $(element).val(value === undefined ? '' : value);
        element.disabled = disabled || (key === THEME_LIST && (themeChangeDisabled() || state.themeCheckRunning));
      }
      var note = row.find('.software-locked-note');
      if (locked) {
        note.html(pageScripts.text('settingLockedFromServer', 'This setting is managed by your administrator.'));
      }
      note.toggleClass('hidden', !locked);
    });

    if (theme) {
      checkThemeDownloaded(theme);
    }
    showGreetingFile();
    if (!cancelled) {
      showTroubleshooting(preferenceValue('callControl') === 'false');
    }
    pageScripts.showSoundscapeEntry();
    showPlugins();
    updateRowVisibility();
    if (pageScripts.updates && typeof pageScripts.updates.refresh === 'function') {
      pageScripts.updates.refresh();
    }
  }

  // The shell's troubleshooting indicator follows the call-control preference.
  function showTroubleshooting(on) {
    $('#troubleshootIndicator').toggleClass('hidden', !on);
  }

  // This script's half of the Soundscaping entry's rule (the shell joins both halves).
  function soundscapeEnabled() {
    return !!shownDevice() && preferenceValue('enableSoundscaping') === 'true';
  }

  function recordChange(key, value, element) {
    state.changedUserPref[key] = value;
    if (key === 'mediaPlayerActionCallIncoming') {
      state.changedUserPref.mediaPlayerActionCallEnded = value === 'Pause' ? 'Play' : value;
    } else if (key === 'keepLinkUp' && value === 'true') {
      turnAudioSensingOff();
    } else if (key === 'playGreeting') {
      updateRowVisibility();
    }
    enableApplyCancel(element);
  }

  // An always-open link to the computer cannot go with audio sensing: the device setting follows.
  function turnAudioSensingOff() {
    var settings = pageScripts.settings;
    if (!settings || typeof settings.changedDeviceSettings !== 'function' ||
        typeof settings.currentDeviceSettings !== 'function') {
      return;
    }
    var current = settings.currentDeviceSettings();
    var reported = current && current.settings && current.settings.audioSensing;
    // The device writes all settings or none: a locked or constant one is left alone.
    if (!reported || isTrue(reported.locked) || isTrue(reported.isConstant)) {
      return;
    }
    var changed = settings.changedDeviceSettings();
    if (!changed) {
      return;
    }
    changed.settings = changed.settings || {};
    changed.settings.audioSensing = { value: 'false' };
    $('select').filter(function () {
      return this.getAttribute('settingID') === 'audioSensing';
    }).each(function () {
      $(this).val('false');
      enableApplyCancel(this);
    });
  }

  function bindLists() {
    $('.software-setting').off('change' + EVENT_NAMESPACE).on('change' + EVENT_NAMESPACE, function () {
      // The runtime writes all preferences or none: a locked one, even when another rule sets
      // it, keeps its value and is not written.
      if (lockedOrConstant(this.id)) {
        $(this).val(shownValue(this.id));
        return;
      }
      recordChange(this.id, this.value, this);
    });
    $('.software-browse').off('click' + EVENT_NAMESPACE).on('click' + EVENT_NAMESPACE, function () {
      var reply = global.EngineAPI.browseLocalPlayGreeting();
      if (!reply || reply.status !== 'success' || typeof reply.path !== 'string' || reply.path === '') {
        return;
      }
      if (reply.path === shownValue(GREETING_FILE)) {
        return;
      }
      recordChange(GREETING_FILE, reply.path, this);
      showGreetingFile();
    });
    $('.software-learn-more').off('click' + EVENT_NAMESPACE).on('click' + EVENT_NAMESPACE, function (event) {
      event.preventDefault();
      openDialog('auvoraSoundscapingMoreInfo');
    });
  }

  // ---- soundscape themes ----

  function applyThemeListState() {
    var list = global.document.getElementById(THEME_LIST);
    if (list) {
      list.disabled = !state.currentUserPref || lockedOrConstant(THEME_LIST) || themeChangeDisabled() ||
        state.themeCheckRunning;
    }
  }

  function fillThemes() {
    var list = $('#' + THEME_LIST);
    if (!list.length) {
      return;
    }
    var themes = global.TrilloAPI.configuration.getthemes();
    list.empty();
    (Array.isArray(themes) ? themes : []).forEach(function (theme) {
      if (typeof theme === 'string' && theme !== '') {
        list.append($('<option>').val(theme).text(theme));
      }
    });
    var theme = shownValue(THEME_LIST);
    if (theme !== undefined) {
      list.val(theme);
    }
    applyThemeListState();
  }

  function themeDownloadEnded() {
    setThemeChangeDisabled(false);
    applyThemeListState();
  }

  function startThemeDownload(theme) {
    setThemeChangeDisabled(true);
    applyThemeListState();
    var request = { id: 'AUVORA_' + Date.now(), type: 'utAuvoraTheme', theme: theme };
    global.TrilloAPI.updates.downloadauvoratheme(request, function (reply) {
      var status = reply && reply.status;
      if (status === 'inProgress') {
        return;  // auvoraThemeDownloadDone or auvoraThemeDownloadFailed ends it
      }
      if (status === 'themeCached') {
        themeDownloaded[theme] = true;
      } else {
        log('error', 'the theme download of ' + theme + ' was refused: ' + JSON.stringify(reply));
      }
      themeDownloadEnded();
    }, themeDownloadEnded, true);
  }

  function checkThemeDownloaded(theme) {
    if (themeChangeDisabled() || themeDownloaded[theme] === true || state.themeCheckRunning) {
      return;
    }
    state.themeCheckRunning = true;
    applyThemeListState();
    global.TrilloAPI.updates.isAuvoraThemeDownloaded({ theme: theme }, function (reply) {
      state.themeCheckRunning = false;
      var downloaded = !!reply && isTrue(reply.result);
      themeDownloaded[theme] = downloaded;
      if (downloaded) {
        applyThemeListState();
      } else {
        startThemeDownload(theme);
      }
    }, function () {
      state.themeCheckRunning = false;
      applyThemeListState();
    }, true);
  }

  // ---- plug-ins ----

  function readPlugins() {
    global.TrilloAPI.plugins.getsoftphonelist(null, function (reply) {
      state.currentPlugins = Array.isArray(reply) ? reply : [];
      showPlugins();
    }, null, true);
  }

  function callControlOn() {
    var value = shownValue('callControl');
    return value === undefined || value === 'true';
  }

  function pluginName(id) {
    var name = pageScripts.text(id);
    return typeof name === 'string' && name !== '' ? name : id;
  }

  function pluginRow(plugin, id, on) {
    var enabled = isTrue(plugin.enabled);
    var locked = isTrue(plugin.locked);
    var wanted = has(state.changedPlugins, id) ? state.changedPlugins[id] : enabled;
    var box = $('<input type="checkbox" class="software-plugin-check">')
      .attr('data-plugin-id', id)
      .prop('checked', wanted && on)
      .prop('disabled', locked || !on);
    box.on('change', function () {
      state.changedPlugins[id] = this.checked;
      enableApplyCancel(this);
    });
    var active = $('<td class="software-plugin-state">');
    if (isTrue(plugin.active) && enabled) {
      active.append($('<span class="software-plugin-active icon-check">')
        .attr('title', pageScripts.text('softphoneStatus', '')));
    }
    var row = $('<tr class="software-plugin-row">').attr('data-plugin-id', id).append(
      $('<td class="software-plugin-name">').append($('<label>').append(box, $('<span>').text(' ' + pluginName(id)))),
      $('<td class="software-plugin-version">').text(plugin.version === undefined || plugin.version === null ?
        '' : String(plugin.version)),
      active);
    row.toggleClass('hidden', !(enabled || !locked));
    return row;
  }

  function showPlugins() {
    var on = callControlOn();
    var list = $('#defaultSoftphone.software-setting');
    var chosen = shownValue('defaultSoftphone');
    if (chosen === undefined) {
      chosen = list.val() || '0';
    }
    list.find('option').filter(function () {
      return this.value !== '0';
    }).remove();

    var rows = $('.software-plugin-rows').empty();
    var visible = 0;
    state.currentPlugins.forEach(function (plugin) {
      if (!plugin || typeof plugin !== 'object' || plugin.id === undefined || plugin.id === null) {
        return;
      }
      var id = String(plugin.id);
      var row = pluginRow(plugin, id, on);
      rows.append(row);
      var listed = isTrue(plugin.enabled) || !isTrue(plugin.locked);
      if (listed) {
        visible += 1;
      }
      if (isTrue(plugin.canbedefault) && listed) {
        list.append($('<option>').val(id).text(pluginName(id)));
      }
    });
    list.val(chosen);
    state.defaultSoftphoneHidden = list.find('option').length <= 1 || lockedOrConstant('defaultSoftphone');
    $('.software-plugins').toggleClass('hidden', visible === 0);
    updateRowVisibility();
  }

  // ---- other applications' plug-ins ----

  function readThirdPartyNames() {
    global.TrilloAPI.plugins.GetThirdPartyAppPluginName(null, function (reply) {
      var rows = $('.software-third-party-rows').empty();
      var count = 0;
      (Array.isArray(reply) ? reply : []).forEach(function (item) {
        var name = item && item.name !== undefined && item.name !== null ? String(item.name) : '';
        if (name !== '') {
          rows.append($('<tr>').append($('<td class="software-third-party-name">').text(name)));
          count += 1;
        }
      });
      $('.software-third-party').toggleClass('hidden', count === 0);
      updateRowVisibility();
    }, null, true);
  }

  // ---- change events ----

  var handlers = {
    userConfigChanged: function () {
      readPreferences();
    },
    pluginConfigChanged: function () {
      readPlugins();
    },
    thirdPartyAppPluginStateChanged: function () {
      readThirdPartyNames();
    },
    auvoraThemeDownloadDone: themeDownloadEnded,
    auvoraThemeDownloadFailed: themeDownloadEnded
  };

  // Registers this script's handlers once, leaving other scripts' handlers of the same events.
  function registerEvents() {
    var changes = global.TrilloAPI.Changes;
    Object.keys(handlers).forEach(function (name) {
      changes.entries = changes.entries.filter(function (entry) {
        return !(entry.name === name && entry.func === handlers[name]);
      });
      changes.register(name, handlers[name]);
    });
  }

  // ---- the settings pages' face ----

  function setup(device) {
    state = newState(device);
    localizeOwnTexts();
    bindLists();
    fillThemes();
    readThirdPartyNames();
    registerEvents();
    updateRowVisibility();
    readPreferences();
    readPlugins();
  }

  function hasChanges() {
    return Object.keys(state.changedUserPref).length > 0 || Object.keys(state.changedPlugins).length > 0;
  }

  function failedReply(reply) {
    return !reply || (typeof reply === 'object' && !Array.isArray(reply) && reply.error !== undefined);
  }

  // What the runtime said when it refused a write: its error text, else the reply itself.
  function refusal(reply) {
    if (reply && typeof reply === 'object' && reply.error !== undefined) {
      return String(reply.error);
    }
    return reply === undefined || reply === null ? '' : JSON.stringify(reply);
  }

  function apply(done) {
    var outstanding = 2;
    var refusals = [];
    function answered() {
      outstanding -= 1;
      if (outstanding === 0 && typeof done === 'function') {
        done(refusals);
      }
    }

    var prefs = state.changedUserPref;
    state.changedUserPref = {};
    if (Object.keys(prefs).length > 0) {
      global.TrilloAPI.configuration.setuserpreferences(prefs, function (reply) {
        if (failedReply(reply)) {
          log('error', 'the preferences were not written: ' + JSON.stringify(reply));
          refusals.push(refusal(reply));
        } else if (has(prefs, THEME_LIST) && prefs[THEME_LIST]) {
          state.lastTheme = prefs[THEME_LIST];
          startThemeDownload(prefs[THEME_LIST]);
        }
        readPreferences();
        answered();
      }, function () {
        log('error', 'the preferences could not be written');
        refusals.push('');
        readPreferences();
        answered();
      }, true);
    } else {
      answered();
    }

    var plugins = state.changedPlugins;
    state.changedPlugins = {};
    var ids = Object.keys(plugins);
    if (ids.length > 0) {
      var query = {};
      ids.forEach(function (id) {
        query[id] = plugins[id] ? 'true' : 'false';
      });
      global.TrilloAPI.plugins.setpluginstate(query, function (reply) {
        if (failedReply(reply)) {
          log('error', 'the plug-in states were not written: ' + JSON.stringify(reply));
          refusals.push(refusal(reply));
        }
        readPlugins();
        answered();
      }, function () {
        log('error', 'the plug-in states could not be written');
        refusals.push('');
        readPlugins();
        answered();
      }, true);
    } else {
      answered();
    }
  }

  function cancel() {
    if (Object.keys(state.changedUserPref).length > 0) {
      state.changedUserPref = {};
      if (state.currentUserPref) {
        showPreferences({ preferences: state.currentUserPref }, true);
      }
    }
    if (Object.keys(state.changedPlugins).length > 0) {
      state.changedPlugins = {};
      readPlugins();
    }
  }

  // A change of a software setting made by another rule of the settings pages.
  function setPreference(key, value) {
    var element = settingElement(key);
    if (!element || lockedOrConstant(key)) {
      return false;
    }
    $(element).val(value);
    recordChange(key, String(value), element);
    return true;
  }

  pageScripts.softwareSettings = {
    setup: setup,
    hasChanges: hasChanges,
    apply: apply,
    cancel: cancel,
    readPreferences: readPreferences,
    setPreference: setPreference,
    soundscapeEnabled: soundscapeEnabled
  };
}(this));
