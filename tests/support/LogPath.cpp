// In test programs the trace log goes where the test points it; nowhere by default.
const char* filename = "/dev/null";
