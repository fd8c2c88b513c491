"""The stand-in world: processes, a private display, the WebDriver session and the stand-in
services, shared by the demo, the end-to-end tests and the app benchmarks."""
