/* A shared library without a "Load" entry: the core must skip it. */
int NotLoad(void) {
  return 0;
}
