// Replaced by the logging module.
