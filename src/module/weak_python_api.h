/* Interpreter functions newer than some Python versions, referenced weakly.
 *
 * The interpreter loads extension modules with RTLD_NOW, so a strong reference
 * to a function that an older interpreter lacks would make loading fail with
 * "undefined symbol" before the module's own version check could run. Weak
 * references load everywhere; the initialisation function then refuses every
 * interpreter but 3.13 with a clear ImportError, before any of these is used.
 * Force-included into every source file by CMakeLists.txt. */
#pragma weak PyCMethod_New
#pragma weak PyCode_GetVarnames
#pragma weak PyEval_GetFrameLocals
#pragma weak PyFrame_GetBack
#pragma weak PyFrame_GetCode
#pragma weak PyIndex_Check
#pragma weak PyInterpreterState_Get
#pragma weak PyInterpreterState_GetDict
#pragma weak PyInterpreterState_Main
#pragma weak PyObject_ClearManagedDict
#pragma weak PyObject_Vectorcall
#pragma weak PyObject_VisitManagedDict
#pragma weak PyThreadState_GetFrame
#pragma weak PyThreadState_GetUnchecked
#pragma weak PyThread_tss_create
#pragma weak PyThread_tss_delete
#pragma weak PyThread_tss_get
#pragma weak PyThread_tss_set
#pragma weak Py_IsFinalizing
