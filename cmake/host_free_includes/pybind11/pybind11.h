/* Stands in for the binding layer's header in every target but the extension module. */
#error "Only src/module may include pybind11: the native core reaches its host through the interfaces in src/core"
