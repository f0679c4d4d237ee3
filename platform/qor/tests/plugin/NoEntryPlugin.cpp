// A plug-in file without InitializePlugin: the loader must refuse it.

extern "C" {
__attribute__((visibility("default"))) int QorNoEntryValue = 1;
}
