// Reads a variable that was never given a value: cppcheck must report it
// and fail with the options the project checks its sources with.
int never_initialized() {
  int value;
  return value;
}
