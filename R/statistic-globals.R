# A user's statistic made to run where the replicates run.
#
# A function travels to a worker with its environment, but not with the
# session's global environment, nor with the packages the session has
# attached: a statistic that reads a variable defined at the console, or
# calls a helper defined there, finds neither on a worker. The variables
# the statistic reads that are not its own (its globals, found by the
# globals package as the future framework finds those of a future,
# following helper functions of the session into their own globals) are
# taken now, with their values at the time of the call, and put in an
# environment of their own in front of the statistic's: there the
# statistic finds them in every plan, the session's included, so the
# replicates compute the same numbers wherever they run. Helpers defined in
# the global environment are given the same environment, so that their own
# globals travel too. Functions of packages are left alone; the packages
# they come from are attached on the workers.

# list(f, packages, globals): the statistic that carries its globals, the
# packages to attach where it runs, and the globals taken (a named list).
statistic_portable <- function(f) {
  env <- environment(f)
  none <- list(f = f, packages = character(), globals = list())
  if (is.null(env)) return(none)
  if (isNamespace(env)) {
    none$packages <- getNamespaceName(env)[[1L]]
    return(none)
  }
  found <- globals::globalsOf(f, envir = env, mustExist = FALSE, recursive = TRUE)
  packages <- setdiff(globals::packagesOf(found), "base")
  found <- globals::cleanup(found)
  where <- attr(found, "where")
  own <- vapply(names(found), function(name) {
    is.environment(where[[name]]) && !is_package_environment(where[[name]])
  }, logical(1))
  taken <- as.list(found)[own]
  if (length(taken) == 0L) return(list(f = f, packages = packages, globals = list()))
  carrier <- new.env(parent = env)
  for (name in names(taken)) {
    value <- taken[[name]]
    if (is.function(value) && identical(environment(value), globalenv())) {
      environment(value) <- carrier
    }
    assign(name, value, envir = carrier)
  }
  environment(f) <- carrier
  list(f = f, packages = packages, globals = taken)
}

# A package's namespace or the attached package (or base): what a worker
# has once the package is loaded.
is_package_environment <- function(env) {
  if (!is.environment(env)) return(FALSE)
  isNamespace(env) || identical(env, baseenv()) ||
    startsWith(environmentName(env), "package:")
}

# The variables a statistic carries in its own environment, NULL when it
# has none of its own (its environment is the session's or a package's).
statistic_carried <- function(f) {
  env <- environment(f)
  if (is.null(env) || identical(env, globalenv()) || is_package_environment(env)) {
    return(NULL)
  }
  as.list(env, all.names = TRUE, sorted = TRUE)
}
