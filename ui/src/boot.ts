// The sidebar's code is large next to the first frame: let the document (with its top-bar
// skeleton) paint first, then load the app.
import "./styles.css";

requestAnimationFrame(() => {
  setTimeout(() => {
    void import("./main");
  }, 0);
});
