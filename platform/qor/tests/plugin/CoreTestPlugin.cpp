// A plug-in for the loader test: InitializePlugin counts its runs, and the test reads the count
// from the loaded file itself.

extern "C" {
__attribute__((visibility("default"))) int QorCoreTestInitializeCount = 0;

__attribute__((visibility("default"))) void InitializePlugin()
{
    ++QorCoreTestInitializeCount;
}
}
