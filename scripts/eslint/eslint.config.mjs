// What scripts/lint asks of the project's JavaScript: ESLint's recommended rules (names that are
// not defined, values never used, unreachable code, duplicate keys and cases, ...) and a few more
// that catch faults, not style. Formatting is left alone.
import js from '@eslint/js';
import globals from 'globals';

export default [
  js.configs.recommended,
  {
    linterOptions: { reportUnusedDisableDirectives: 'error' },
    rules: {
      // A loose comparison converts its operands ("" == 0); null == undefined is the one meant.
      eqeqeq: ['error', 'always', { null: 'ignore' }],
      'no-unused-vars': ['error', { args: 'after-used', caughtErrors: 'none' }],
      'array-callback-return': 'error',
      'no-self-compare': 'error',
      'no-template-curly-in-string': 'error',
      'no-unmodified-loop-condition': 'error',
      'no-unreachable-loop': 'error',
      'no-promise-executor-return': 'error',
    },
  },
  // The page's modules run in the browser.
  {
    files: ['**/webui/js/**/*.js'],
    languageOptions: { sourceType: 'module', globals: globals.browser },
  },
  // The tests' ES modules run in Node.js; run_page.mjs also hands functions to the page, which
  // run there.
  {
    files: ['**/*.mjs'],
    languageOptions: { sourceType: 'module', globals: globals.node },
  },
  {
    files: ['**/tests/browser/run_page.mjs'],
    languageOptions: { globals: { ...globals.node, ...globals.browser } },
  },
  // The checkers are CommonJS scripts for Node.js.
  {
    files: ['**/*.js'],
    ignores: ['**/webui/js/**'],
    languageOptions: { sourceType: 'commonjs', globals: globals.node },
  },
];
