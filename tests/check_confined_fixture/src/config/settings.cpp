// An allowed file that no longer reaches files by path: its allowance is stale.
int Nothing() { return 0; }
