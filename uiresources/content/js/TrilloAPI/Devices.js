// Devices.js: the device drop-down of the top bar, kept in step with the runtime.
//
// Every devices/status reply names the devices plugged in and unplugged since the last poll; the
// drop-down lists the supported ones, the selected device sits in the top bar's device element
// (its record attached there) and is the one the About and settings pages show. devices/getlist is
// the truth: entries of devices it no longer returns go.
//
// Device names come from the devices (a user can rename a headset): they go into the page as text.
(function (global) {
  'use strict';

  var pageScripts = global.pageScripts = global.pageScripts || {};
  var devices = pageScripts.devices = pageScripts.devices || {};
  var $ = global.jQuery;

  var UI_READY_DELAY_MS = 2000;

  var firstReplySeen = false;
  var uiReadyScheduled = false;
  var deferredReplies = [];

  function localization() {
    return global.EngineAPI && global.EngineAPI.localization;
  }

  function sameId(a, b) {
    return a !== undefined && a !== null && b !== undefined && b !== null && String(a) === String(b);
  }

  function isTrue(value) {
    return value === true || value === 'true';
  }

  function list(value) {
    return Array.isArray(value) ? value : [];
  }

  // The device table's facts about the record's model: name, picture, type, settings profile and
  // the restore-defaults and clear-list flags.
  devices.localize = function (record) {
    var strings = localization();
    var data = strings ? strings.getDeviceData(record.pid) : { image: 'vlmdevice.png' };
    record.name = data.name;
    record.image = data.image || 'vlmdevice.png';
    record.type = data.type;
    record.settingsProfileID = data.settingsProfileID;
    record.isRestoreDefaults = data.isRestoreDefaults;
    record.canClearDeviceList = data.canClearDeviceList;
    return record;
  };

  function entries() {
    return $('#deviceList > li');
  }

  devices.entryFor = function (id) {
    return entries().filter(function () {
      var record = $(this).data('device');
      return !!record && sameId(record.id, id);
    });
  };

  function isSelected(id) {
    var selected = pageScripts.selectedDevice();
    return !!selected && sameId(selected.id, id);
  }

  // The name a device goes by in the drop-down: its attached headset's product name when it has
  // one, else its own product name.
  function shownName(record) {
    return record.shownName || record.productname || '';
  }

  function addEntry(record) {
    var link = $('<a href="#" class="device-entry-link"></a>');
    link.append($('<span class="device-entry-name"></span>').text(shownName(record)));
    link.append($('<span class="primary-tiny"></span>').text(pageScripts.text('datalabel-primary-tiny-text'))
      .toggleClass('hidden', !isTrue(record.active)));
    link.on('click', function (event) {
      event.preventDefault();
      devices.select(record.id, true);
    });
    return $('<li class="device-entry"></li>').data('device', record).append(link).appendTo('#deviceList');
  }

  function setSelected(record) {
    var element = $('#selectedDevice');
    element.data('device', record || null);
    element.toggleClass('inactive', !record);
    element.find('.device-name').text(record ? record.productname || '' : pageScripts.text('selectedDevice-NotSelected'));
    element.find('.primary-tiny').toggleClass('hidden', !record || !isTrue(record.active));
  }

  function updateMarker() {
    $('#deviceListMarker').toggleClass('hidden', entries().length === 0);
  }

  function rebuildSettings() {
    pageScripts.callHook('createMenuItems_settings');
  }

  function hideDeviceOnlyEntries() {
    $('#settingsMenu .device-only').each(function () {
      pageScripts.showMenuEntry(this.id, false);
    });
  }

  // The entries that need a device: restore defaults and clear list as the device table offers
  // them. The pages of groups 5 to 10 show their entries when they have rows for the device.
  function showDeviceOnlyEntries(record) {
    pageScripts.showMenuEntry('restoreDefaultsLink', isTrue(record.isRestoreDefaults));
    pageScripts.showMenuEntry('clearDeviceListLink', isTrue(record.canClearDeviceList));
  }

  function aboutClicked() {
    devices.refreshPrimary();
    pageScripts.callHook('support.clearProductId');
  }

  function loadAbout(showAbout) {
    pageScripts.createMenuItem('about.html', 'aboutLink', function (device, load) {
      return pageScripts.callHook('aboutLoaded', device, load);
    }, function () {
      if (showAbout) {
        pageScripts.showAboutPage();
      }
    }, aboutClicked, false);
  }

  // Makes the device with the id the selected one: its fresh record goes into the top bar, the
  // previous one back into the list, and the About and settings pages are made for it.
  devices.select = function (id, showAbout) {
    var record = TrilloAPI.devices.getdevice({ id: id });
    if (!record || record.invalid || record.id === undefined) {
      return false;
    }
    devices.localize(record);
    devices.entryFor(id).remove();
    var previous = pageScripts.selectedDevice();
    if (previous && !sameId(previous.id, id) && devices.entryFor(previous.id).length === 0) {
      addEntry(previous);
    }
    setSelected(record);
    pageScripts.state.deviceOnAboutPage = record;
    loadAbout(showAbout);
    devices.refreshHeadsetNames();
    rebuildSettings();
    updateMarker();
    return true;
  };

  // The device with the id selected and its About page shown.
  devices.selectById = function (id, showAbout) {
    if (isSelected(id)) {
      if (showAbout) {
        pageScripts.showAboutPage();
      }
      return true;
    }
    return devices.select(id, showAbout);
  };

  function showNoDevice() {
    setSelected(null);
    pageScripts.state.deviceOnAboutPage = null;
    pageScripts.createMenuItem('nodata.html', 'aboutLink', pageScripts.nodataLoaded, null, null, false);
    rebuildSettings();
    pageScripts.showAboutPage();
    hideDeviceOnlyEntries();
    pageScripts.shortenTopBar();
  }

  // Drops entries (and the selection) of devices the runtime no longer lists. A failed request
  // says nothing about the devices: the list stays as it is.
  function removeVanished() {
    var failed = false;
    var current = TrilloAPI.devices.getlist(null, null, function () {
      failed = true;
    });
    if (failed || !Array.isArray(current)) {
      return;
    }
    var present = {};
    current.forEach(function (record) {
      if (record && record.id !== undefined) {
        present[String(record.id)] = true;
      }
    });
    entries().each(function () {
      var record = $(this).data('device');
      if (!record || !present[String(record.id)]) {
        $(this).remove();
      }
    });
    var selected = pageScripts.selectedDevice();
    if (selected && !present[String(selected.id)]) {
      setSelected(null);
    }
  }

  function hasChanges(reply) {
    return list(reply.plugged).length > 0 || list(reply.unplugged).length > 0 || isTrue(reply.sessionrestarted);
  }

  // One devices/status reply.
  devices.process = function (reply) {
    reply = reply && typeof reply === 'object' ? reply : {};
    if (!firstReplySeen) {
      firstReplySeen = true;
      // After a reload of the page the runtime reports only what changed since its last poll:
      // the first listing comes from devices/getlist.
      if (!hasChanges(reply)) {
        var failed = false;
        var current = TrilloAPI.devices.getlist(null, null, function () {
          failed = true;
        });
        if (!failed) {
          reply = { plugged: list(current), unplugged: [], sessionrestarted: true };
        }
      }
    }
    if (!hasChanges(reply)) {
      removeVanished();
      return;
    }
    var plugged = list(reply.plugged);
    if (plugged.length > 0 && pageScripts.hasUnappliedChanges()) {
      deferredReplies.push(reply);
      if (deferredReplies.length === 1) {
        pageScripts.askLeavingSettings(function () {
          var waiting = deferredReplies;
          deferredReplies = [];
          waiting.forEach(devices.process);
        });
      }
      return;
    }

    if (isTrue(reply.sessionrestarted)) {
      entries().remove();
      setSelected(null);
    }

    var selectedHere = false;
    plugged.forEach(function (record) {
      if (!record || !isTrue(record.supported)) {
        return;
      }
      devices.localize(record);
      if (!isSelected(record.id)) {
        devices.entryFor(record.id).remove();
        addEntry(record);
      }
      devices.refreshPrimary();
      if (!pageScripts.selectedDevice() && isTrue(record.active)) {
        selectedHere = devices.select(record.id, true);
      }
    });
    if (!selectedHere && plugged.length === 1) {
      var only = plugged[0] && devices.entryFor(plugged[0].id);
      if (only && only.length) {
        only.find('a').first().trigger('click');
      }
      pageScripts.showAboutPage();
    }

    list(reply.unplugged).forEach(function (record) {
      if (!record) {
        return;
      }
      var entry = devices.entryFor(record.id);
      var wasSelected = isSelected(record.id);
      if (!entry.length && !wasSelected) {
        return;
      }
      entry.remove();
      if (wasSelected) {
        setSelected(null);
      }
      var selected = pageScripts.selectedDevice();
      var onAbout = pageScripts.state.deviceOnAboutPage;
      if (selected && onAbout && !sameId(onAbout.id, selected.id)) {
        pageScripts.state.deviceOnAboutPage = selected;
        loadAbout(false);
        rebuildSettings();
      }
    });

    removeVanished();

    var selected = pageScripts.selectedDevice();
    if (!selected) {
      var first = entries().first();
      if (first.length) {
        devices.select(first.data('device').id, false);
        selected = pageScripts.selectedDevice();
      }
    }
    if (selected) {
      showDeviceOnlyEntries(selected);
    } else {
      showNoDevice();
    }

    updateMarker();

    if (!uiReadyScheduled) {
      uiReadyScheduled = true;
      global.setTimeout(function () {
        EngineAPI.uiIsReady();
      }, UI_READY_DELAY_MS);
    }

    pageScripts.callHook('updates.refresh');
    devices.refreshPrimary();
    pageScripts.shortenTopBar();
  };

  devices.onStatus = function (reply) {
    devices.process(reply);
  };

  // A fresh record of the selected device (its name may have changed) for the top bar.
  devices.updateSelected = function (record) {
    var selected = pageScripts.selectedDevice();
    if (!record || !selected || !sameId(selected.id, record.id)) {
      return;
    }
    record.shownName = selected.shownName;
    setSelected(record);
    pageScripts.state.deviceOnAboutPage = record;
  };

  // Marks the primary (active) device in the drop-down and the top bar, from the runtime's word.
  devices.refreshPrimary = function () {
    var active = TrilloAPI.devices.getactive();
    var activeId = active && !active.invalid ? active.id : undefined;
    entries().each(function () {
      var record = $(this).data('device');
      if (record) {
        record.active = sameId(record.id, activeId);
        $(this).find('.primary-tiny').toggleClass('hidden', !record.active);
      }
    });
    var selected = pageScripts.selectedDevice();
    if (selected) {
      selected.active = sameId(selected.id, activeId);
      $('#selectedDevice .primary-tiny').toggleClass('hidden', !selected.active);
    }
    pageScripts.callHook('about.refreshPrimaryRow');
  };

  // "Collator" order: locale order, numbers by value, upper case first.
  var collator = typeof Intl === 'object' && Intl.Collator ?
    new Intl.Collator(undefined, { numeric: true, caseFirst: 'upper' }) : null;

  devices.compareNames = function (a, b) {
    return collator ? collator.compare(a, b) : (a < b ? -1 : a > b ? 1 : 0);
  };

  // The attached headset's product name (with the model suffix) of a device, or "".
  devices.headsetName = function (record) {
    var headset = TrilloAPI.devices.getheadset({ id: record.id });
    if (!headset || !headset.productname) {
      return '';
    }
    var suffix = headset.pid ? TrilloAPI.devices.correctheadsetname({ pid: headset.pid }) : null;
    return String(headset.productname) + (suffix && suffix.productNameWithM ? String(suffix.productNameWithM) : '');
  };

  // Entry texts follow the attached headsets; the entries are sorted by their text.
  devices.refreshHeadsetNames = function () {
    var rows = entries().get().map(function (entry) {
      var record = $(entry).data('device');
      record.shownName = devices.headsetName(record) || record.productname || '';
      $(entry).find('.device-entry-name').text(record.shownName);
      return { entry: entry, name: record.shownName };
    });
    rows.sort(function (a, b) {
      return devices.compareNames(a.name, b.name);
    });
    rows.forEach(function (row) {
      $('#deviceList').append(row.entry);
    });
  };
}(this));
