# The main job on the bundled example: fit the q-bridge to trunc_sim with the
# formula interface (Z = (1, a, z1) indexes the coefficients, W = (1, a, w1)
# the equations, subject weights wt), print the fit, and draw the cumulative
# coefficients to qbridge-coef.png in the working directory.
library(Selvarin)
fit <- qbridge(cbind(Q, TT) ~ a + z1 | a + w1, data = trunc_sim, weights = wt)
print(fit)

png_file <- file.path(getwd(), "qbridge-coef.png")
grDevices::png(png_file, width = 1500, height = 520, res = 120)
plot(fit)
invisible(grDevices::dev.off())
cat("\nCoefficient plot written to ", png_file, "\n", sep = "")
