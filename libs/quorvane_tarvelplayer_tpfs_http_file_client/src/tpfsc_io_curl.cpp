// Built-in transport selector: this platform has no built-in transport; the
// host installs its own with tpfsc_set_io. tpfsc_use_curl lives in tpfsc_exports.
