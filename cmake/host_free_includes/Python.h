/* Stands in for the interpreter's header in every target but the extension module. */
#error "Only src/module may include Python.h: the native core reaches its host through the interfaces in src/core"
