import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./app/layout/App";
import "./styles.css";

createRoot(document.getElementById("app")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
