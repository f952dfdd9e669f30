// The checks scripts/format --check runs on the JavaScript: ESLint's recommended rules (names
// that are not defined, unreachable code, duplicate keys and cases...) with each file's globals.
// Paths are relative to the repository's root.
import js from '@eslint/js';
import globals from 'globals';

export default [
  js.configs.recommended,
  {
    rules: {
      // A caught error or a callback's leading parameters may go unused on purpose.
      'no-unused-vars': ['error', { args: 'none', caughtErrors: 'none' }],
      // `let x = fallback;` before a try or branches that may replace it reads well.
      'no-useless-assignment': 'off',
    },
  },
  {
    // The console: modules loaded by the browser as they are.
    files: ['web/js/**/*.js'],
    languageOptions: { sourceType: 'module', globals: globals.browser },
  },
  {
    // Browser tests: Node modules whose page functions run in the browser.
    files: ['tests/web/**/*.mjs'],
    languageOptions: { sourceType: 'module', globals: { ...globals.node, ...globals.browser } },
  },
  {
    // Test doubles and tools: CommonJS programs run by Node.
    files: ['tests/**/*.js', 'tests/**/*.cjs', 'scripts/**/*.js', 'runtime/**/*.js'],
    languageOptions: { sourceType: 'commonjs', globals: globals.node },
  },
];
