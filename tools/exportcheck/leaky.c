/* Built with default visibility and no version script: both functions are exported. */
int tpdemo_ok(void) { return 1; }
int stray_symbol(void) { return 2; }
