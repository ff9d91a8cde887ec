export function Spinner() {
  return (
    <div className="loading-placeholder" aria-busy="true">
      <span className="spinner-ring" aria-hidden="true" />
    </div>
  );
}
