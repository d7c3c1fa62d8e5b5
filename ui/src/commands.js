// One method per back-end command. Each resolves with the command's answer
// or rejects with its failure; screens show errorText(failure) as it stands.
import { invoke as bridgeInvoke } from './bridge.js';

// [method, command, argument keys in parameter order]
export const commandTable = [
  ['inputs', 'inputs', []],
  ['micTestStart', 'mic_test_start', []],
  ['micTestStop', 'mic_test_stop', []],
  ['micLevel', 'mic_level', []],
  ['getSettings', 'get_settings', []],
  ['saveSettings', 'save_settings', ['incoming']],
  ['sounds', 'sounds', []],
  ['testSound', 'test_sound', ['sound']],
  ['setCustomSound', 'set_custom_sound', ['path']],
  ['wordList', 'word_list', []],
  ['addWord', 'add_word', ['phrase', 'tier']],
  ['setWordEnabled', 'set_word_enabled', ['phrase', 'enabled']],
  ['setTierEnabled', 'set_tier_enabled', ['tier', 'enabled']],
  ['allowWord', 'allow_word', ['phrase']],
  ['unallowWord', 'unallow_word', ['phrase']],
  ['dismissSlip', 'dismiss_slip', ['phrase']],
  ['models', 'models', []],
  ['readiness', 'readiness', []],
  ['startModelDownload', 'start_model_download', ['size']],
  ['downloadStatus', 'download_status', []],
  ['deleteModel', 'delete_model', ['size']],
  ['startSession', 'start_session', ['name']],
  ['stopSession', 'stop_session', []],
  ['sessionSnapshot', 'session_snapshot', []],
  ['renameSession', 'rename_session', ['id', 'name']],
  ['deleteSession', 'delete_session', ['id']],
  ['clearAllStats', 'clear_all_stats', []],
  ['history', 'history', ['range']],
  ['dataFolder', 'data_folder', []],
];

export function createCommandClient(invoke = bridgeInvoke) {
  const client = {};
  for (const [method, command, keys] of commandTable) {
    client[method] = (...params) => {
      const args = {};
      keys.forEach((key, i) => {
        args[key] = params[i];
      });
      return invoke(command, args);
    };
  }
  return Object.freeze(client);
}

export const commandClient = createCommandClient();

export const eventNames = Object.freeze({
  transcript: 'vx://transcript',
  slip: 'vx://slip',
  error: 'vx://error',
  stopped: 'vx://stopped',
});
