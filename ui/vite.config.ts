import { defineConfig } from "vitest/config";

// Build-time settings arrive from CMake through the environment; the defaults are the
// same placeholders as the native build's.
const setting = (name: string, fallback: string) => JSON.stringify(process.env[name] ?? fallback);

export default defineConfig({
  base: "./",
  define: {
    __TAVLO_SERVICE_ORIGIN__: setting("TAVLO_SERVICE_ORIGIN", "https://app.tavlo.example"),
    __TAVLO_AUTH_URL__: setting("TAVLO_AUTH_URL", "https://project.auth.tavlo.example"),
    __TAVLO_AUTH_PUBLISHABLE_KEY__: setting("TAVLO_AUTH_PUBLISHABLE_KEY", "tavlo-publishable-key-placeholder"),
  },
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  build: {
    outDir: process.env.TAVLO_UI_OUT_DIR ?? "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    // One style sheet, a small boot script, the app's chunk and the sign-in library's (fetched
    // only when a session needs it), all served from memory.
    cssCodeSplit: false,
    modulePreload: false,
    rollupOptions: {
      output: {
        manualChunks: (id) => (id.includes("/node_modules/@supabase/") ? "auth-service" : undefined),
      },
    },
  },
  test: {
    environment: "happy-dom",
    include: ["src/**/*.test.ts", "src/**/*.test.tsx", "test/unit/**/*.test.ts", "test/unit/**/*.test.tsx"],
  },
});
